// The local page server against hostile and heavy clients: slow heads, idle
// connections, huge bodies and heads, many ranges, floods. Each waits for an
// event with a generous bound and never asserts a duration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "owner_ways.h"
#include "page_attacks.h"
#include "shell/startup.h"
#include "support.h"
#include "toolkit/net.h"
#include "toolkit/page_server.h"
#include "util/clock.h"

using namespace std::chrono_literals;
using testing_support::connect_loopback;
using testing_support::free_port;
using testing_support::raw_http;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds for waiting on events; never expected to be reached.
constexpr auto kBound = 20s;

template <typename F>
bool wait_until(F done, std::chrono::milliseconds bound = kBound) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the server has closed the connection (end of stream or reset)
// within the bound; what it sent before is skipped.
bool closed_by_server(int fd, std::chrono::milliseconds bound = kBound) {
  const auto end = Clock::now() + bound;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Reads one answer from a kept connection: the head, then Content-Length
// bytes (none for `head_only`). Status 0 when the connection ends first.
Response read_response(int fd, std::string& pending, bool head_only = false) {
  Response r;
  auto fill = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return r;
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  const size_t length = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
  if (!head_only) {
    while (pending.size() < length)
      if (!fill()) return r;
    r.body = pending.substr(0, length);
    pending.erase(0, length);
  }
  r.status = std::stoi(status_line.substr(9, 3));
  return r;
}

// One request on a new connection, answered and closed.
Response request(uint16_t port, const std::string& head) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string pending;
  Response r = send_all(fd, head) ? read_response(fd, pending) : Response{};
  ::close(fd);
  return r;
}

Response get(uint16_t port, const std::string& target, const std::string& extra = "") {
  return request(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n");
}

std::string identity_of(const std::string& path) {
  return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy)->body;
}

// The backlog a listening TCP socket on 127.0.0.1:port was given, from the
// kernel's socket diagnostics; -1 when they cannot be read.
int listen_backlog(uint16_t port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof(msg);
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.request.sdiag_family = AF_INET;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = 1u << 10;  // listening
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int found = -1;
  if (::sendto(nl, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    ::close(nl);
    return -1;
  }
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    ssize_t n = ::recv(nl, buf, sizeof(buf), 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) == port) found = static_cast<int>(d->idiag_wqueue);
    }
  }
  ::close(nl);
  return found;
}

// Whether this process may have `count` descriptors open, raising its soft
// limit as far as that when it is lower.
bool raise_descriptor_limit(rlim_t count) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < count && rl.rlim_max >= count) {
    rl.rlim_cur = count;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= count;
}

// A client that sends a request head one byte at a time and never ends it.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port) : fd_(connect_loopback(port)) {
    thread_ = std::thread([this] {
      const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
      for (size_t i = 0; !stop_; ++i) {
        const char c = i < head.size() ? head[i] : 'a';
        if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) break;
        sent_ = i + 1;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~SlowClient() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }
  size_t sent() const { return sent_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Sends a request head and then up to `limit` bytes of `filler` (as body or as
// more head) until the server stops taking them, reading what it answers
// meanwhile. Returns the answer and how many bytes went out.
std::pair<std::string, size_t> push(uint16_t port, const std::string& head, const std::string& filler, size_t limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {"", 0};
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  size_t head_sent = 0;
  bool writing = true;
  const auto end = Clock::now() + kBound;
  while (Clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t s;
      if (head_sent < head.size()) {
        s = ::send(fd, head.data() + head_sent, head.size() - head_sent, MSG_NOSIGNAL);
        if (s > 0) head_sent += static_cast<size_t>(s);
      } else {
        s = ::send(fd, filler.data(), std::min(filler.size(), limit - sent), MSG_NOSIGNAL);
        if (s > 0) sent += static_cast<size_t>(s);
      }
      if ((s < 0 && errno != EAGAIN && errno != EINTR) || sent >= limit) writing = false;
    }
  }
  ::close(fd);
  return {got, sent};
}

class PageServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    server_ = tk::PageServer::start("localhost", port_, [](std::string_view path) {
      return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
    });
    ASSERT_TRUE(shell::wait_for_auth_server("localhost", port_, std::chrono::seconds(5)).ok());
  }

  bool served() {
    const Response r = get(port_, "/");
    return r.status == 200 && r.body == identity_of("/index.html");
  }

  uint16_t port_ = 0;
  std::unique_ptr<tk::PageServer> server_;
};

}  // namespace

TEST_F(PageServerLimits, SlowHeadHoldsNoOneUpAndIsCutAtItsDeadline) {
  SlowClient slow(port_);
  ASSERT_GE(slow.fd(), 0);
  ASSERT_TRUE(wait_until([&] { return slow.sent() > 5; }));
  EXPECT_TRUE(served());
  // It keeps sending, so only the deadline for the whole head ends it.
  EXPECT_TRUE(closed_by_server(slow.fd()));
  EXPECT_TRUE(served());
}

TEST_F(PageServerLimits, IdleConnectionsAreCappedAndTheOldestClosed) {
  const size_t cap = tk::PageServer::max_connections();
  const size_t count = cap + 44;
  std::vector<int> idle;
  for (size_t i = 0; i < count; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(served());
  // The overflow is closed (the kernel hands connections that send nothing
  // over late, and in its own order), and the rest stay.
  size_t closed = 0;
  ASSERT_TRUE(wait_until([&] {
    closed = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++closed;
    }
    return closed >= count - cap;
  })) << closed
      << " of " << count << " closed";
  EXPECT_LE(closed, count - cap + 1);
  for (int fd : idle) ::close(fd);
}

TEST_F(PageServerLimits, RequestBodiesAreNotRead) {
  const std::string head = "POST /settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n";
  const size_t limit = 256u << 20;
  auto [answer, sent] = push(port_, head, std::string(1 << 16, 'x'), limit);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find("<title>VelkOS</title>"), std::string::npos);
  EXPECT_LT(sent, limit);  // the server stopped taking the body
  EXPECT_TRUE(served());
}

TEST_F(PageServerLimits, HugeHeadsAreRefused) {
  const size_t limit = 64u << 20;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "X-Fill: " + std::string(200, 'a') + "\r\n";
  auto [answer, sent] = push(port_, "GET / HTTP/1.1\r\nHost: localhost\r\n", lines, limit);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(sent, limit);
  EXPECT_TRUE(served());
}

TEST_F(PageServerLimits, HeaderCountIsCapped) {
  for (size_t count : {tk::PageServer::kMaxHeaders, tk::PageServer::kMaxHeaders + 1}) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i + 1 < count; ++i) head += "X-H" + std::to_string(i) + ": 1\r\n";
    head += "Connection: close\r\n\r\n";
    EXPECT_EQ(request(port_, head).status, count <= tk::PageServer::kMaxHeaders ? 200 : 431) << count;
  }
}

TEST_F(PageServerLimits, RangeIsIgnored) {
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 2700; ++i) ranges += ",0-0";
  const Response r = get(port_, "/index.html", "Range: " + ranges + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("content-range"));
  EXPECT_EQ(r.body, identity_of("/index.html"));
}

TEST_F(PageServerLimits, ListensWithABacklogOfAtLeast128) {
  const int backlog = listen_backlog(port_);
  if (backlog < 0) GTEST_SKIP() << "socket diagnostics are not readable here";
  EXPECT_GE(backlog, 128);
}

TEST_F(PageServerLimits, KeepsConnectionsAlive) {
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string pending;
  // One after another, then two sent together, with a HEAD among them.
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Response first = read_response(fd, pending);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.has("connection"));
  ASSERT_TRUE(send_all(fd, "HEAD /settings HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Response head = read_response(fd, pending, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(first.body.size()));
  ASSERT_TRUE(
      send_all(fd, "GET /notch.html HTTP/1.1\r\nHost: localhost\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Response notch = read_response(fd, pending);
  Response again = read_response(fd, pending);
  EXPECT_NE(notch.body.find("velkos-notch"), std::string::npos);
  EXPECT_EQ(again.body, first.body);
  ::close(fd);

  // HTTP/1.0 keeps the connection only when asked to.
  const int old = connect_loopback(port_);
  ASSERT_TRUE(send_all(old, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  pending.clear();
  Response kept = read_response(old, pending);
  EXPECT_EQ(kept.header("connection"), "keep-alive");
  ASSERT_TRUE(send_all(old, "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(read_response(old, pending).status, 200);
  EXPECT_TRUE(closed_by_server(old));
  ::close(old);
}

TEST_F(PageServerLimits, EveryDescriptorIsClosedOnExec) {
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(read_response(fd, pending).status, 200);  // accepted and kept open
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || (target.rfind("socket:", 0) != 0 && target.rfind("anon_inode:", 0) != 0)) continue;
    const int d = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(d, F_GETFD);
    if (flags < 0) continue;  // the directory's own descriptor, gone already
    ++checked;
    EXPECT_TRUE(flags & FD_CLOEXEC) << d << " " << target;
  }
  EXPECT_GE(checked, 4u);  // listener, epoll, its wake-up, the connection, ours
  ::close(fd);
}

// Far more clients at once than the server takes: the excess waits in the
// listen backlog (or for the kernel's retry of its connection), and every
// one of them is answered, as nginx answers them.
TEST_F(PageServerLimits, EveryClientOfABurstIsAnswered) {
  if (!raise_descriptor_limit(6000)) GTEST_SKIP() << "5,000 clients need more descriptors than allowed here";
  for (size_t count : {tk::PageServer::max_connections() + 44, size_t{5000}}) {
    page_attacks::Prober probe(port_, kBound);
    const auto out = page_attacks::burst(port_, count, 3 * kBound);
    const auto probes = probe.stop();
    ASSERT_FALSE(out.failed);
    EXPECT_EQ(out.answered, count) << out.refused << " refused, " << out.cut << " cut, " << out.pending << " pending";
    EXPECT_EQ(probes.answered, probes.probes) << probes.closed << " closed, " << probes.late << " late";
  }
}

// Every place the server has is held, and then some: by heads that never end,
// by clients that pipeline requests and never read, by clients that read
// slowly. A probe on a new connection is answered every time all the same;
// the deadline only tells starvation from a slow machine, so it is generous.
TEST_F(PageServerLimits, CrowdsAtTheCapShutNoOneOut) {
  using page_attacks::Crowd;
  const size_t cap = tk::PageServer::max_connections();
  const struct {
    Crowd::Kind kind;
    size_t count;
    const char* name;
  } cases[] = {
      {Crowd::heads, cap + 4, "unfinished heads"},
      {Crowd::pipelined, cap, "pipelining, never reading"},
      {Crowd::slow_readers, cap, "pipelining, reading slowly"},
  };
  for (const auto& c : cases) {
    Crowd crowd(port_, c.kind, c.count);
    ASSERT_TRUE(wait_until([&] { return crowd.rounds() >= 3; })) << c.name;
    page_attacks::Prober probe(port_, kBound);
    ASSERT_TRUE(wait_until([&] { return probe.probes() >= 30; }, 3 * kBound)) << c.name;
    const auto probes = probe.stop();
    EXPECT_EQ(probes.answered, probes.probes)
        << c.name << ": " << probes.closed << " closed, " << probes.late << " late";
  }
  EXPECT_TRUE(served());
}

TEST_F(PageServerLimits, ServesThroughAllAttacksAtOnce) {
  if (!raise_descriptor_limit(6000)) GTEST_SKIP() << "5,000 clients need more descriptors than allowed here";

  std::atomic<bool> attacking{true};
  std::atomic<size_t> probes{0}, probes_served{0};
  std::thread probe([&] {
    while (attacking) {
      ++probes;
      if (served()) ++probes_served;
      std::this_thread::sleep_for(10ms);
    }
  });
  SlowClient slow(port_);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_loopback(port_));
  std::thread body([&] {
    (void)push(port_, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n",
               std::string(1 << 16, 'x'), 64u << 20);
  });
  const auto out = page_attacks::burst(port_, 5000, 3 * kBound);
  body.join();
  EXPECT_TRUE(closed_by_server(slow.fd()));
  attacking = false;
  probe.join();
  for (int fd : idle) ::close(fd);

  EXPECT_EQ(out.answered + out.refused, 5000u) << out.cut << " cut, " << out.pending << " pending";
  // Every probe was served: none waited behind the attackers.
  EXPECT_GT(probes.load(), 0u);
  EXPECT_EQ(probes_served.load(), probes.load());
}

// Another user keeps more connections open than the server has places,
// silent or sending a head that never ends, and reopens each one closed. Time
// stands still, so none of them and nothing of the person's is ever due to be
// closed for its age: only whose they are lets the person's requests in. The
// person's own connections, idle after their answers or not yet sent on, are
// kept while another user's connections go, and a burst of the person's
// clients, all connected before any sends, is answered whole. The person
// comes by every loopback a web view may use: 127.0.0.1, ::1, and 127.0.0.1
// from an IPv6 socket. Each case for each way the server may have of learning
// whose a connection is. Where it has none, time moves by moments, short of
// the person's graces, and another user's silent connections may not hold
// its places all the same; the person's silent ones cannot be told from
// theirs then, so neither they nor a burst are asked of it.
TEST(PageServerOwners, AnotherUsersConnectionsGiveWayToThePersons) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root to play another user";
    FAIL() << "needs root to play another user";
  }
  using page_attacks::Crowd;
  using page_attacks::Via;
  using testing_support::OwnerWay;
  constexpr uid_t kOtherUser = 65534;
  raise_descriptor_limit(4096);
  const struct {
    OwnerWay way;
    Crowd::Kind kind;
    Via crowd_via;
  } cases[] = {
      {OwnerWay::table, Crowd::silent, Via::v4},         {OwnerWay::table, Crowd::heads, Via::v6},
      {OwnerWay::table_refused, Crowd::silent, Via::v4}, {OwnerWay::table_refused, Crowd::heads, Via::v6},
      {OwnerWay::table_blind, Crowd::silent, Via::v4},   {OwnerWay::table_blind, Crowd::heads, Via::v6},
      {OwnerWay::nothing, Crowd::silent, Via::v4},
  };
  const std::vector<Via> every_via(std::begin(page_attacks::kEveryVia), std::end(page_attacks::kEveryVia));
  const std::string ask = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owners from " << testing_support::name(c.way) << "; another user's "
                                      << (c.kind == Crowd::silent ? "silent connections" : "unfinished heads")
                                      << " over " << page_attacks::name(c.crowd_via));
    [&] {
      const uint16_t port = free_port();
      std::vector<velk::Fd> sockets, listeners;
      for (const char* host : {"127.0.0.1", "::1"}) {
        auto listening = tk::PageServer::listen_on(tk::numeric_address(host, port).value());
        ASSERT_TRUE(listening.fd.ok()) << host << ": " << listening.error;
        listeners.emplace_back(::fcntl(listening.fd.get(), F_DUPFD_CLOEXEC, 0));
        sockets.push_back(std::move(listening.fd));
      }
      std::unique_ptr<tk::PageServer> server;
      const auto clock = std::make_shared<velk::ManualClock>();
      ASSERT_TRUE(testing_support::behind_fence(c.way, [&] {
        auto served = tk::PageServer::serve(
            std::move(sockets),
            [](std::string_view path) {
              return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
            },
            clock);
        if (served.ok()) server = std::move(served).value();
      }));
      ASSERT_TRUE(server);

      // Over each loopback, a keep-alive connection idle after its answer,
      // and one that has not sent a byte yet (a web view connects ahead).
      struct Kept {
        Via via;
        bool silent;
        velk::Fd fd;
        std::string pending;
      };
      std::vector<Kept> kept;
      for (Via via : page_attacks::kEveryVia) {
        for (bool silent : {false, true}) {
          kept.push_back({via, silent, velk::Fd(page_attacks::start_connect(port, via)), {}});
          ASSERT_TRUE(kept.back().fd.ok()) << page_attacks::name(via);
          pollfd writable{kept.back().fd.get(), POLLOUT, 0};
          ASSERT_EQ(
              ::poll(&writable, 1, static_cast<int>(std::chrono::milliseconds(testing_support::kEventBound).count())),
              1);
          if (silent) continue;
          ASSERT_TRUE(send_all(kept.back().fd.get(), ask));
          ASSERT_EQ(read_response(kept.back().fd.get(), kept.back().pending).status, 200) << page_attacks::name(via);
        }
      }

      const size_t count = tk::PageServer::max_connections() + 64;
      Crowd crowd(port, c.kind, count, {kOtherUser, c.crowd_via});
      // Where no one can say whose a connection is, the server bounds what
      // silent ones hold by a moment of time: while someone waits in the
      // backlog and the server has closed nothing of theirs for a while, the
      // clock moves on a twentieth of a second, 3 s at most: short of the
      // grace of a silent connection of the person's (5 s), which alone would
      // let the person's requests through in the end.
      std::atomic<bool> waiting{true};
      std::thread ticker([&] {
        if (c.way != OwnerWay::nothing) return;
        auto backlog = [&] {
          size_t queued = 0;
          for (const velk::Fd& l : listeners) {
            tcp_info info{};
            socklen_t length = sizeof(info);
            if (::getsockopt(l.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0) queued += info.tcpi_unacked;
          }
          return queued;
        };
        size_t ended = crowd.ended();
        for (int steps = 0; steps < 60 && waiting;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (crowd.ended() != ended) {
            ended = crowd.ended();
          } else if (backlog() > 0) {
            clock->advance(std::chrono::milliseconds(50));
            ++steps;
          }
        }
      });
      const struct Stop {
        std::atomic<bool>& waiting;
        std::thread& ticker;
        ~Stop() {
          waiting = false;
          ticker.join();
        }
      } stop{waiting, ticker};
      // The server is at its cap with more waiting, and gives one of them up.
      ASSERT_TRUE(testing_support::eventually([&] { return crowd.ended() > 0 || crowd.failed(); }))
          << "none of " << count << " connections of another user was closed";
      ASSERT_FALSE(crowd.failed()) << "could not become user " << kOtherUser;

      for (Via via : page_attacks::kEveryVia)
        ASSERT_EQ(page_attacks::fetch(port, testing_support::kEventBound, via), page_attacks::Got::answered)
            << "a request over " << page_attacks::name(via);
      waiting = false;
      if (c.way != OwnerWay::nothing) {
        const size_t clients = tk::PageServer::max_connections() + 44;
        const auto out = page_attacks::burst(port, clients, testing_support::kEventBound, false, every_via);
        ASSERT_FALSE(out.failed);
        EXPECT_EQ(out.answered, clients) << "of the person's burst, " << out.refused << " refused, " << out.cut
                                         << " cut, " << out.pending << " pending";
      }
      for (Kept& k : kept) {
        if (k.silent && c.way == OwnerWay::nothing) continue;
        ASSERT_TRUE(send_all(k.fd.get(), ask));
        EXPECT_EQ(read_response(k.fd.get(), k.pending).status, 200)
            << "the person's " << (k.silent ? "silent" : "keep-alive") << " connection over "
            << page_attacks::name(k.via) << " was closed";
      }
    }();
  }
}
