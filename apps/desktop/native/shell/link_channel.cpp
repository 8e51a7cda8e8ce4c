#include "shell/link_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/tree.h"

namespace links {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDelivered = "ok\n";

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return true;
}

// Whether the other end of a connected socket runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::getuid();
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end, at most `cap` bytes; nothing past the deadline or the cap.
std::optional<std::string> read_all(int fd, size_t cap, Clock::time_point deadline) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (static_cast<size_t>(n) > cap - data.size()) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end > 0) lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<fs::path> channel_path(std::string_view identifier) {
  const auto runtime = platform::private_runtime_dir();
  if (!runtime) return std::nullopt;
  fs::path path = *runtime / fmt::format("{}.links", identifier);
  sockaddr_un addr;
  if (!fill_address(path, addr)) return std::nullopt;
  return path;
}

Handed offer(const fs::path& socket, const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return Handed::Failed;
  velk::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Handed::Failed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket yet, or one a program that ended left behind.
    return errno == ENOENT || errno == ECONNREFUSED ? Handed::NoOneListens : Handed::Failed;
  }
  // Links go only to a program of this user.
  if (!same_user(fd.get())) return Handed::Failed;
  std::string text;
  for (const auto& url : urls) {
    if (url.empty() || url.find('\n') != std::string::npos) continue;
    text += url;
    text += '\n';
  }
  if (text.size() > kMaxHandedBytes) return Handed::Failed;
  if (!send_all(fd.get(), text, deadline)) return Handed::Failed;
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_all(fd.get(), kDelivered.size(), deadline);
  return answer && *answer == kDelivered ? Handed::Taken : Handed::Failed;
}

bool hand_over(const fs::path& socket, const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  return offer(socket, urls, limit) == Handed::Taken;
}

std::unique_ptr<Channel> Channel::listen(const fs::path& socket, Deliver deliver, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Channel> {
    if (error) *error = why;
    return nullptr;
  };
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return fail("the path is too long for a socket");
  std::unique_ptr<Channel> channel(new Channel);
  channel->path_ = socket;
  channel->deliver_ = std::move(deliver);
  velk::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.ok()) return fail(velk::errno_text(errno));
  // Only the one running copy gets here (it holds the program's lock), so a
  // socket left at the path is one a program that ended left behind.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("something else is at the socket's path");
    ::unlink(socket.c_str());
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(velk::errno_text(errno));
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
    const int e = errno;
    ::unlink(socket.c_str());
    return fail(velk::errno_text(e));
  }
  if (::pipe2(channel->wake_, O_CLOEXEC) != 0) {
    const int e = errno;
    ::unlink(socket.c_str());
    return fail(velk::errno_text(e));
  }
  channel->listener_ = std::move(listener);
  try {
    channel->thread_ = std::thread([c = channel.get()] { c->serve(); });
  } catch (const std::exception& e) {
    return fail(e.what());  // the channel's destructor removes the socket
  }
  return channel;
}

Channel::~Channel() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listener_.ok()) {
    listener_.reset();
    ::unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

namespace {

constexpr size_t kMaxClients = 32;

// One hand-over in progress: its links come in until the client shuts its
// end, then the answer goes out.
struct Client {
  velk::Fd fd;
  Clock::time_point deadline;
  std::string in;
  std::string_view out;  // what is left of the answer; empty while reading
  bool answering = false;
};

enum class Step { Wait, Done };

// Reads what is there; Done (with `urls` filled) at the end of the links,
// or with nothing when the client broke the rules and is dropped.
Step read_some(Client& c, std::optional<std::vector<std::string>>& urls) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Wait;
    if (n < 0) return Step::Done;
    if (n == 0) {
      urls = split_lines(c.in);
      return Step::Done;
    }
    if (static_cast<size_t>(n) > kMaxHandedBytes - c.in.size()) return Step::Done;
    c.in.append(buf, static_cast<size_t>(n));
  }
}

// Sends what it can of the answer; Done when all of it went or it cannot.
Step write_some(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Wait;
    if (n <= 0) return Step::Done;
    c.out.remove_prefix(static_cast<size_t>(n));
  }
  return Step::Done;
}

}  // namespace

void Channel::serve() {
  pthread_setname_np(pthread_self(), "velk-links");
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    // At the cap, newcomers wait in the backlog until a place frees.
    fds.push_back({clients.size() < kMaxClients ? listener_.get() : -1, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const auto& c : clients) {
      fds.push_back({c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (!clients.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;

    const auto now = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      bool done = false;
      if (revents && !c.answering) {
        std::optional<std::vector<std::string>> urls;
        if (read_some(c, urls) == Step::Done) {
          if (urls) {
            if (!urls->empty() && deliver_) deliver_(std::move(*urls));
            c.answering = true;
            c.out = kDelivered;
          } else {
            done = true;
          }
        }
      }
      if (c.answering) done = write_some(c) == Step::Done;
      if (!done && now >= c.deadline) done = true;
      if (done) c.fd.reset();
    }
    std::erase_if(clients, [](const Client& c) { return !c.fd.ok(); });

    if (!fds[1].revents) continue;
    while (clients.size() < kMaxClients) {
      velk::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.ok()) break;
      // Never a link from another user's process, whatever the socket's mode.
      if (!same_user(client.get())) continue;
      clients.push_back({std::move(client), Clock::now() + kHandOverLimit, {}, {}, false});
    }
  }
}

}  // namespace links
