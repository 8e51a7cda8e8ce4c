#include "toolkit/page_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "toolkit/peer_owner.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/log.h"

namespace tk {
namespace {

using Clock = velk::Clock;

// After the last answer on a connection that is closing, what the client
// still sends is read and thrown away for a moment, so the answer is not
// lost to a reset; never more than this.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kMaxDrain = 1 << 20;
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
// At the cap, a connection whose last progress is at least this old gives its
// place to one waiting in the listen backlog; and when no place has come free
// for this long while someone waits, the one with the oldest progress gives
// its place anyway. Short enough that a newcomer waits well under a tenth of
// a second, long enough that a client that connects and sends at once is
// answered first.
constexpr auto kEvictAfter = std::chrono::milliseconds(50);
constexpr auto kFreshGrace = std::chrono::milliseconds(5000);
// Where the socket table cannot be asked, /proc/net/tcp and tcp6 are read
// instead, once for all the connections not asked about yet, when none can
// give its place on what is known or before one that may be the person's
// would. A reading costs a walk of the kernel's whole table of connections
// and a row for each socket: 3 ms for a few hundred sockets, 35 ms for the
// 30,000 a flood leaves closing. So it comes at most this often, which bounds
// what the person's request waits for it to a tenth of a second; unless the
// connections not asked about hold a quarter of the places or more: then one
// reading tells about many at once, and the person's requests need not wait
// for the clock.
constexpr auto kReadFilesEvery = std::chrono::milliseconds(100);
// A reading also sees the clients that have connected and not been accepted
// yet (the kernel hands over a silent one a second after it connects), so for
// a while after it a newcomer it saw is told from it: in a flood, the next
// second's newcomers of another user were all there at the reading, and one
// reading a second does instead of one for every place's worth of them. Not
// longer, as a client's port, once free, may be another client's.
constexpr auto kRecallFor = std::chrono::milliseconds(1000);
// What one connection may have answered and written in one turn of the loop
// before the others get theirs; the rest waits for the next turn.
constexpr int kAnswersPerTurn = 8;
constexpr size_t kBytesPerTurn = 256 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Calls `each` with every trimmed, non-empty item of a comma-separated list.
template <typename F>
void each_item(std::string_view list, F each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A q-value above zero: "1", "0.5", "0.001"; "0", "0.000" and anything that
// is not a q-value are not.
bool positive_q(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  if (q.size() == 1) return q[0] == '1';
  if (q[1] != '.') return false;
  bool nonzero = q[0] == '1';
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

enum class State { Idle, Head, Write, Drain };

// Whose process the client is: the person's (the user this server runs as),
// another's, not asked yet, or asked and not told (neither the table nor the
// files could say). Only asked at the cap.
enum class Whose : uint8_t { unasked, own, others, unknown };

struct Conn {
  int fd = -1;
  uint32_t serial = 0;  // tells a reused descriptor's events from its last owner's
  size_t slot = 0;      // index in Loop::live
  State state = State::Idle;
  Clock::time_point since;  // start of the state; for Write, the last progress
  // The last progress whatever the state: accepted, every request answered,
  // or answer bytes taken by a client that had to be waited for. A head sent a
  // byte at a time makes none; nor does a client that keeps asking and never
  // reads, while the socket's buffers fill.
  Clock::time_point progress;
  bool waited = false;  // for room to write
  bool heard = false;   // the client has sent something
  Whose whose = Whose::unasked;
  bool recalled = false;  // looked up in what the last reading of the files saw
  uint32_t watching = 0;
  bool queued = false;   // in Loop::ready, its events not watched
  int answers_left = 0;  // of this turn
  size_t bytes_left = 0;
  std::string in;
  size_t scanned = 0;  // of `in`, searched for the end of the head
  std::string head;
  std::string body;
  std::string_view out;  // the body being sent: `body` or the table's bytes
  size_t sent = 0;       // of head and out
  bool close_after = false;
  bool linger = false;  // the client may still be sending what is not read
  size_t drained = 0;
};

struct Request {
  int error = 0;  // a status to refuse the request with
  std::string path;
  bool keep_alive = false;
  bool http10 = false;
  bool brotli = false;
  bool has_body = false;
  bool head_only = false;
};

// Where the head in `in` ends (past its empty line), or npos.
size_t head_end(const std::string& in, size_t from) {
  size_t p = from;
  while ((p = in.find('\n', p)) != std::string::npos) {
    if (p + 1 < in.size() && in[p + 1] == '\n') return p + 2;
    if (p + 2 < in.size() && in[p + 1] == '\r' && in[p + 2] == '\n') return p + 3;
    ++p;
  }
  return std::string::npos;
}

Request parse(std::string_view head) {
  Request r;
  auto next_line = [&head]() {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view start = next_line();
  const size_t sp1 = start.find(' ');
  const size_t sp2 = start.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return {400};
  const std::string_view method = start.substr(0, sp1);
  const std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = start.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return {400};
  if (target.empty()) return {400};
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f) return {400};
  if (version == "HTTP/1.1") {
    r.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    r.http10 = true;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
    return {505};
  } else {
    return {400};
  }

  std::string accept_encoding;
  size_t count = 0;
  bool close = false, keep_alive = false;
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    if (++count > PageServer::kMaxHeaders) return {431};
    if (line.front() == ' ' || line.front() == '\t') return {400};  // folded lines are obsolete
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {400};
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return {400};
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "Connection")) {
      each_item(value, [&](std::string_view token) {
        if (iequals(token, "close")) close = true;
        if (iequals(token, "keep-alive")) keep_alive = true;
      });
    } else if (iequals(name, "Accept-Encoding")) {
      if (!accept_encoding.empty()) accept_encoding += ',';
      accept_encoding += value;
    } else if (iequals(name, "Content-Length")) {
      if (value != "0") r.has_body = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      r.has_body = true;
    }
  }
  r.keep_alive = r.http10 ? (keep_alive && !close) : !close;
  r.brotli = PageServer::accepts_brotli(accept_encoding);
  r.head_only = method == "HEAD";
  r.path = PageServer::target_path(target);
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
  }
}

}  // namespace

struct PageServer::Loop {
  Lookup lookup;
  std::shared_ptr<velk::Clock> clock;
  std::atomic<bool> stopping{false};
  int epoll = -1;
  int wake = -1;
  std::vector<int> listeners;
  std::vector<std::unique_ptr<Conn>> conns;  // by descriptor
  std::vector<Conn*> live;
  // Connections that used up their turn with work left: (descriptor, serial).
  std::vector<std::pair<int, uint32_t>> ready;
  uint32_t serials = 0;
  size_t cap = 0;
  bool accept_paused = false;
  Clock::time_point resume_accept;
  // Whether newcomers wait for a place, and since when none came free.
  bool pressed = false;
  Clock::time_point freed_at;
  PeerOwners owners;
  uid_t self = ::geteuid();
  // The last reading of the files, whether they could be read, and what it
  // was about (kept for the next).
  bool files_read = false;
  bool files_readable = true;
  Clock::time_point files_read_at;
  std::vector<Conn*> asked;
  std::vector<int> asked_fds;
  std::vector<PeerOwner> told;

  ~Loop() {
    for (Conn* c : live) ::close(c->fd);
    for (int fd : listeners) ::close(fd);
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void run();
  void accept_from(int listener);
  Whose told_whose(const PeerOwner& owner) const;
  void ask_table();
  void recall_from_files(Clock::time_point now);
  enum class Files { told, nothing_to_ask, later };
  Files read_files(Clock::time_point now);
  bool files_pending() const;
  Conn* next_to_evict(Clock::time_point& when, int* rank_of_next = nullptr) const;
  Clock::time_point next_chance() const;
  bool evict_stale(Clock::time_point now);
  void pause_accepting(bool paused, Clock::time_point until = {});
  void on_event(Conn& c, uint32_t events);
  void new_turn(Conn& c);
  void defer(Conn& c);
  void run_ready();
  bool read_some(Conn& c);
  bool answer_ready(Conn& c);
  bool respond(Conn& c, const Request& r);
  bool refuse(Conn& c, int status);
  bool flush(Conn& c);
  bool drain(Conn& c);
  void watch(Conn& c, uint32_t events);
  void close_conn(Conn& c);
  void sweep(Clock::time_point now);
};

size_t PageServer::max_connections() {
  rlimit rl{};
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) limit = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : rl.rlim_cur;
  return std::clamp<size_t>(limit / 4, 8, 256);
}

std::string PageServer::target_path(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::string(target);
  if (rest.front() != '/') {
    // absolute form: scheme "://" authority path
    const size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(target);
    rest.remove_prefix(scheme_end + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest.remove_prefix(slash);
  }
  const size_t end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

bool PageServer::accepts_brotli(std::string_view accept_encoding) {
  std::optional<bool> br, any;
  each_item(accept_encoding, [&](std::string_view item) {
    const size_t semi = item.find(';');
    const std::string_view coding = trim_blanks(item.substr(0, semi));
    bool positive = true;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view param = trim_blanks(params.substr(0, next));
      if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=')
        positive = positive_q(trim_blanks(param.substr(2)));
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
    if (iequals(coding, "br")) br = br.value_or(false) || positive;
    if (coding == "*") any = any.value_or(false) || positive;
  });
  return br ? *br : any.value_or(false);
}

PageServer::Listening PageServer::listen_on(const SocketAddress& address) {
  velk::Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return {velk::Fd(), errno};
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (address.storage.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
  // A connection is handed over with its request, so one that connects and
  // has not sent yet never holds a place that others wait for.
  const int defer_seconds = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof(defer_seconds));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd.get(), PageServer::kBacklog) != 0)
    return {velk::Fd(), errno};
  return {std::move(fd), 0};
}

velk::Result<std::unique_ptr<PageServer>> PageServer::serve(std::vector<velk::Fd> sockets, Lookup lookup,
                                                            std::shared_ptr<velk::Clock> clock) {
  if (sockets.empty()) return velk::Err{"no address"};
  std::unique_ptr<PageServer> server(new PageServer);
  server->loop_ = std::make_unique<Loop>();
  Loop* loop = server->loop_.get();
  loop->lookup = std::move(lookup);
  loop->clock = std::move(clock);
  loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll < 0) return velk::Err{velk::errno_text(errno)};
  loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake < 0) return velk::Err{velk::errno_text(errno)};
  for (velk::Fd& socket : sockets) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = socket.get();
    if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, socket.get(), &ev) != 0) return velk::Err{velk::errno_text(errno)};
    loop->listeners.push_back(socket.release());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->wake;
  if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) return velk::Err{velk::errno_text(errno)};
  try {
    server->thread_ = std::thread([loop] {
      pthread_setname_np(pthread_self(), "velk-pages");
      loop->run();
    });
  } catch (const std::system_error& e) {
    return velk::Err{e.what()};
  }
  return server;
}

std::unique_ptr<PageServer> PageServer::start(std::string host, uint16_t port, Lookup lookup) {
  std::vector<velk::Fd> sockets;
  std::string why = "no address";
  if (auto addresses = resolve(host, port); !addresses.ok()) {
    why = addresses.error();
  } else {
    for (const auto& address : addresses.value()) {
      auto listening = listen_on(address);
      if (listening.fd.ok()) {
        sockets.push_back(std::move(listening.fd));
      } else {
        why = fmt::format("could not bind {}: {}", address.display, velk::errno_text(listening.error));
      }
    }
  }
  const bool none = sockets.empty();
  auto server = serve(std::move(sockets), std::move(lookup));
  if (server.ok()) return std::move(server).value();
  velk::log_line(fmt::format("Unable to spawn server: {}", none ? why : server.error()));
  return std::unique_ptr<PageServer>(new PageServer);
}

void PageServer::stop() {
  if (!loop_) return;
  loop_->stopping = true;
  const uint64_t one = 1;
  if (loop_->wake >= 0) (void)!::write(loop_->wake, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
}

PageServer::~PageServer() { stop(); }

void PageServer::Loop::run() {
  cap = PageServer::max_connections();
  std::array<epoll_event, 128> events;
  Clock::time_point next_sweep = clock->now() + kSweepEvery;
  while (!stopping) {
    int timeout = -1;
    if (!ready.empty()) {
      timeout = 0;
    } else if (!live.empty() || accept_paused) {
      auto wake = next_sweep;
      if (accept_paused) wake = std::min(wake, resume_accept);
      // Rounded up, so the moment has passed when the wait ends.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - clock->now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, kSweepEvery.count()));
    }
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      velk::log("velk", "page server stopped: {}", velk::errno_text(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      const auto serial = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (fd == wake) {
        uint64_t count;
        (void)!::read(wake, &count, sizeof(count));
      } else if (std::find(listeners.begin(), listeners.end(), fd) != listeners.end()) {
        accept_from(fd);
      } else if (static_cast<size_t>(fd) < conns.size() && conns[fd] && conns[fd]->serial == serial) {
        on_event(*conns[fd], events[i].events);
      }
    }
    run_ready();
    const auto now = clock->now();
    if (accept_paused && now >= resume_accept) pause_accepting(false);
    if (now >= next_sweep) {
      sweep(now);
      next_sweep = now + kSweepEvery;
    }
  }
}

// At the cap nothing more is accepted: the newcomers wait in the listen
// backlog, and each takes the place of a connection that has made no
// progress for kEvictAfter, whatever it was doing, or of the one with the
// oldest progress when no place has come free for as long. Meanwhile the
// listeners are left unwatched until then, or until a place frees up.
void PageServer::Loop::accept_from(int listener) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (live.size() >= cap) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0) {
        pressed = false;
        return;
      }
      const auto now = clock->now();
      if (!pressed) {
        pressed = true;
        freed_at = now;
      }
      if (!evict_stale(now)) {
        pause_accepting(true, next_chance());
        return;
      }
    } else {
      pressed = false;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The process is out of descriptors: the backlog keeps the client.
        if (!evict_stale(clock->now())) pause_accepting(true, clock->now() + kAcceptPause);
      }
      return;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (conns.size() <= static_cast<size_t>(fd)) conns.resize(static_cast<size_t>(fd) + 1);
    conns[fd] = std::make_unique<Conn>();
    Conn& c = *conns[fd];
    c.fd = fd;
    c.serial = ++serials;
    c.since = c.progress = clock->now();
    c.slot = live.size();
    live.push_back(&c);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t{c.serial} << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close_conn(c);
      continue;
    }
    c.watching = EPOLLIN;
    // The request usually came with the connection.
    new_turn(c);
    read_some(c);
  }
}

Whose PageServer::Loop::told_whose(const PeerOwner& owner) const {
  switch (owner.kind) {
    case PeerOwner::user: return owner.uid == self ? Whose::own : Whose::others;
    case PeerOwner::gone: return Whose::others;  // no one there to answer
    case PeerOwner::unknown: break;
  }
  return Whose::unknown;
}

// Whose each connection is, asked of the kernel's socket table once per
// connection and only when one must give its place. While the table cannot be
// asked, the connections wait to be asked of the files.
void PageServer::Loop::ask_table() {
  if (owners.gave_up()) return;
  for (Conn* c : live) {
    if (c->whose != Whose::unasked) continue;
    const PeerOwner owner = owners.of(c->fd);
    if (owner.kind == PeerOwner::unknown && !owners.can_ask()) return;
    c->whose = told_whose(owner);
  }
}

// Where the table cannot be asked: whose each connection not asked yet is, as
// far as the last reading of the files saw it, for kRecallFor after it. Each
// is looked up once.
void PageServer::Loop::recall_from_files(Clock::time_point now) {
  if (owners.can_ask() || !files_read || now >= files_read_at + kRecallFor) return;
  for (Conn* c : live) {
    if (c->whose != Whose::unasked || c->recalled) continue;
    c->recalled = true;
    const PeerOwner owner = owners.recall(c->fd);
    if (owner.kind == PeerOwner::user) c->whose = told_whose(owner);
  }
}

// Where the table cannot be asked: whose every connection not asked yet is,
// from one reading of the files, when kReadFilesEvery allows it (`later`
// when it does not yet). Where the files could not be read a moment ago,
// those connections are unknown without reading them again before then.
PageServer::Loop::Files PageServer::Loop::read_files(Clock::time_point now) {
  if (owners.can_ask()) return Files::nothing_to_ask;
  asked.clear();
  asked_fds.clear();
  for (Conn* c : live) {
    if (c->whose != Whose::unasked) continue;
    asked.push_back(c);
    asked_fds.push_back(c->fd);
  }
  if (asked.empty()) return Files::nothing_to_ask;
  const bool due = !files_read || now >= files_read_at + kReadFilesEvery || asked.size() * 4 >= cap;
  if (!due && files_readable) return Files::later;
  told.assign(asked.size(), PeerOwner{});
  if (due) {
    files_read = true;
    files_read_at = now;
    files_readable = owners.of_all(asked_fds, told);
  }
  for (size_t i = 0; i < asked.size(); ++i) asked[i]->whose = told_whose(told[i]);
  return Files::told;
}

// Whether connections wait to be asked of the files, which may tell.
bool PageServer::Loop::files_pending() const {
  return files_readable && !owners.can_ask() &&
         std::any_of(live.begin(), live.end(), [](const Conn* c) { return c->whose == Whose::unasked; });
}

// The connection that may first be closed for a newcomer, and from when.
// Another user's (or one whose client is no longer there) goes first, at
// once: another user who keeps thousands of connections open and silent
// would otherwise hold every place, the person's own idle keep-alive
// connections given up before theirs, while the person's requests wait in the
// backlog behind theirs. Then, while silent connections whose owner no one
// could tell hold more than half the places, the oldest of them, kEvictAfter
// past its last progress: where neither the table nor the files can say
// whose a connection is, the person's requests would otherwise wait behind
// thousands of another user's, and that moment lets a client of a burst of
// the person's, handed over before it sent, send. Then the person's (and the
// rest): kEvictAfter past its last progress, or once no place has come free
// for as long. One that has not sent a byte yet is given until kFreshGrace,
// as a burst of clients that all connect before any of them sends would
// otherwise be closed unanswered while it waits for its turn to send: on a
// loaded machine the last of 5,000 connects seconds after the first.
Conn* PageServer::Loop::next_to_evict(Clock::time_point& when, int* rank_of_next) const {
  size_t silent_unknown = 0;
  for (const Conn* c : live) silent_unknown += c->whose == Whose::unknown && !c->heard;
  const bool bounded = silent_unknown * 2 > cap;
  Conn* next = nullptr;
  int next_rank = 0;
  const auto forced = pressed ? freed_at + kEvictAfter : Clock::time_point::max();
  for (Conn* c : live) {
    const int rank = c->whose == Whose::others ? 2 : bounded && c->whose == Whose::unknown && !c->heard ? 1 : 0;
    if (next && rank < next_rank) continue;
    const auto due = rank == 2   ? c->progress
                     : rank == 1 ? c->progress + kEvictAfter
                     : c->heard  ? std::min(c->progress + kEvictAfter, forced)
                                 : c->progress + kFreshGrace;
    if (!next || rank > next_rank || due < when || (due == when && c->progress < next->progress)) {
      next = c;
      next_rank = rank;
      when = due;
    }
  }
  if (rank_of_next) *rank_of_next = next_rank;
  return next;
}

// When a newcomer may next find a place: when the next connection is due to
// give its own, or the files may next be read about the ones not asked yet
// (which the person's connections wait for).
Clock::time_point PageServer::Loop::next_chance() const {
  Clock::time_point when = Clock::time_point::max();
  int rank = 0;
  next_to_evict(when, &rank);
  if (files_pending()) {
    const auto reading = std::max(files_read_at + kReadFilesEvery, clock->now());
    when = rank == 0 ? reading : std::min(when, reading);
  }
  return when;
}

// Closes the connection whose place a newcomer may take now, if any. Before
// one that may be the person's, the files say whose the connections not asked
// yet are: in a flood, they are another user's newcomers.
bool PageServer::Loop::evict_stale(Clock::time_point now) {
  ask_table();
  recall_from_files(now);
  Clock::time_point when;
  int rank = 0;
  Conn* next = next_to_evict(when, &rank);
  if (!next || when > now || rank == 0) {
    switch (read_files(now)) {
      case Files::told: next = next_to_evict(when, &rank); break;
      case Files::later: return false;
      case Files::nothing_to_ask: break;
    }
  }
  if (!next || when > now) return false;
  close_conn(*next);
  return true;
}

void PageServer::Loop::pause_accepting(bool paused, Clock::time_point until) {
  if (paused) resume_accept = until;
  if (accept_paused == paused) return;
  accept_paused = paused;
  for (int fd : listeners) {
    epoll_event ev{};
    ev.events = paused ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  }
}

void PageServer::Loop::on_event(Conn& c, uint32_t events) {
  if (events & EPOLLERR) {
    close_conn(c);
    return;
  }
  if (c.queued) return;  // its turn comes from the ready list
  new_turn(c);
  switch (c.state) {
    case State::Write:
      if (flush(c)) answer_ready(c);
      break;
    case State::Idle:
    case State::Head: read_some(c); break;
    case State::Drain: drain(c); break;
  }
}

void PageServer::Loop::new_turn(Conn& c) {
  c.answers_left = kAnswersPerTurn;
  c.bytes_left = kBytesPerTurn;
}

// Sets a connection that still has work aside until the next turn, so that
// pipelined requests on one connection cannot keep the others waiting. Its
// events are not watched meanwhile: nothing more is read from it.
void PageServer::Loop::defer(Conn& c) {
  watch(c, 0);
  if (c.queued) return;
  c.queued = true;
  ready.emplace_back(c.fd, c.serial);
}

void PageServer::Loop::run_ready() {
  if (ready.empty()) return;
  std::vector<std::pair<int, uint32_t>> turn;
  turn.swap(ready);
  for (auto [fd, serial] : turn) {
    if (static_cast<size_t>(fd) >= conns.size() || !conns[fd] || conns[fd]->serial != serial) continue;
    Conn& c = *conns[fd];
    c.queued = false;
    new_turn(c);
    if (c.state == State::Write) {
      if (flush(c)) answer_ready(c);
    } else {
      answer_ready(c);
    }
  }
}

bool PageServer::Loop::read_some(Conn& c) {
  char buf[16384];
  const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
  if (n == 0) {
    close_conn(c);
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    close_conn(c);
    return false;
  }
  c.heard = true;
  if (c.state == State::Idle) {
    c.state = State::Head;
    c.since = clock->now();
  }
  c.in.append(buf, static_cast<size_t>(n));
  return answer_ready(c);
}

// Answers every complete request head in `in`, one after another, while the
// answers go out at once.
bool PageServer::Loop::answer_ready(Conn& c) {
  while (c.state == State::Idle || c.state == State::Head) {
    // Empty lines before a request are allowed.
    const size_t skip = c.in.find_first_not_of("\r\n");
    if (skip == std::string::npos) {
      c.in.clear();
      c.scanned = 0;
    } else if (skip > 0) {
      c.in.erase(0, skip);
      c.scanned = 0;
    }
    if (c.in.empty()) {
      if (c.state == State::Head) {
        c.state = State::Idle;
        c.since = clock->now();
      }
      return true;
    }
    const size_t end = head_end(c.in, c.scanned);
    if (end == std::string::npos) {
      if (c.in.size() > PageServer::kMaxHead) return refuse(c, 431);
      c.scanned = c.in.size() >= 2 ? c.in.size() - 2 : 0;
      if (c.state == State::Idle) {
        c.state = State::Head;
        c.since = clock->now();
      }
      return true;
    }
    if (end > PageServer::kMaxHead) return refuse(c, 431);
    if (c.answers_left == 0) {
      defer(c);
      return true;
    }
    --c.answers_left;
    const Request r = parse(std::string_view(c.in).substr(0, end));
    c.in.erase(0, end);
    c.scanned = 0;
    if (r.error) return refuse(c, r.error);
    if (!respond(c, r)) return false;
  }
  return true;
}

bool PageServer::Loop::respond(Conn& c, const Request& r) {
  std::optional<Page> page;
  try {
    page = lookup(r.path);
  } catch (const std::exception& e) {
    velk::log("velk", "page look-up failed: {}", e.what());
    return refuse(c, 500);
  }
  c.close_after = !r.keep_alive || r.has_body;
  // What follows a head that announces a body is that body, which is not read.
  if (r.has_body) {
    c.in.clear();
    c.linger = true;
  }
  std::string& h = c.head;
  h.clear();
  c.body.clear();
  c.out = {};
  if (!page) {
    h += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
  } else {
    const bool brotli = r.brotli && !page->brotli.empty();
    if (brotli) {
      c.out = page->brotli;
    } else {
      c.body = std::move(page->body);
      c.out = c.body;
    }
    h.reserve(256 + (page->policy ? page->policy->size() : 0));
    h += "HTTP/1.1 200 OK\r\nContent-Type: ";
    h += page->mime;
    h += "\r\n";
    if (page->policy) {
      h += "Content-Security-Policy: ";
      h += *page->policy;
      h += "\r\n";
    }
    h += "Cache-Control: no-cache\r\n";
    if (!page->brotli.empty()) h += "Vary: Accept-Encoding\r\n";
    if (brotli) h += "Content-Encoding: br\r\n";
    h += "Content-Length: ";
    h += std::to_string(c.out.size());
    h += "\r\n";
  }
  if (c.close_after) {
    h += "Connection: close\r\n";
  } else if (r.http10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  if (r.head_only) c.out = {};
  c.sent = 0;
  return flush(c);
}

bool PageServer::Loop::refuse(Conn& c, int status) {
  c.head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  c.body.clear();
  c.out = {};
  c.sent = 0;
  c.in.clear();
  c.close_after = true;
  c.linger = true;
  return flush(c);
}

bool PageServer::Loop::flush(Conn& c) {
  const size_t total = c.head.size() + c.out.size();
  while (c.sent < total) {
    if (c.bytes_left == 0) {
      c.state = State::Write;
      defer(c);
      return true;
    }
    iovec iov[2];
    size_t count = 0;
    if (c.sent < c.head.size()) {
      iov[count++] = {c.head.data() + c.sent, c.head.size() - c.sent};
      if (!c.out.empty()) iov[count++] = {const_cast<char*>(c.out.data()), c.out.size()};
    } else {
      const size_t at = c.sent - c.head.size();
      iov[count++] = {const_cast<char*>(c.out.data()) + at, c.out.size() - at};
    }
    size_t room = c.bytes_left;
    for (size_t i = 0; i < count; ++i) {
      iov[i].iov_len = std::min(iov[i].iov_len, room);
      room -= iov[i].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.state = State::Write;
        c.waited = true;
        c.since = clock->now();
        watch(c, EPOLLOUT);
        return true;
      }
      // The client went away: the answer is dropped.
      close_conn(c);
      return false;
    }
    c.sent += static_cast<size_t>(n);
    c.bytes_left -= std::min(c.bytes_left, static_cast<size_t>(n));
    if (c.waited) {
      c.waited = false;
      c.progress = clock->now();
    }
    if (c.state == State::Write) c.since = clock->now();
  }
  c.head.clear();
  std::string().swap(c.body);
  c.out = {};
  c.sent = 0;
  if (c.close_after && !c.linger) {
    close_conn(c);
    return false;
  }
  if (c.close_after) {
    ::shutdown(c.fd, SHUT_WR);
    c.state = State::Drain;
    c.drained = 0;
    c.since = clock->now();
    watch(c, EPOLLIN);
    return true;
  }
  c.state = c.in.empty() ? State::Idle : State::Head;
  c.since = clock->now();
  if (c.state == State::Idle) c.progress = c.since;
  watch(c, EPOLLIN);
  return true;
}

bool PageServer::Loop::drain(Conn& c) {
  char buf[16384];
  const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n > 0) c.drained += static_cast<size_t>(n);
  if (n <= 0 || c.drained > kMaxDrain) {
    close_conn(c);
    return false;
  }
  return true;
}

void PageServer::Loop::watch(Conn& c, uint32_t events) {
  if (c.watching == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (uint64_t{c.serial} << 32) | static_cast<uint32_t>(c.fd);
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
  c.watching = events;
}

void PageServer::Loop::close_conn(Conn& c) {
  const int fd = c.fd;
  ::close(fd);
  freed_at = clock->now();
  // A place (and a descriptor) is free for whoever waits in the backlog.
  if (accept_paused) pause_accepting(false);
  Conn* last = live.back();
  live[c.slot] = last;
  last->slot = c.slot;
  live.pop_back();
  conns[fd].reset();
}

void PageServer::Loop::sweep(Clock::time_point now) {
  for (size_t i = live.size(); i-- > 0;) {
    Conn& c = *live[i];
    Clock::duration limit{};
    switch (c.state) {
      case State::Idle: limit = PageServer::kIdleTimeout; break;
      case State::Head: limit = PageServer::kHeadDeadline; break;
      case State::Write: limit = PageServer::kWriteTimeout; break;
      case State::Drain: limit = kDrainTime; break;
    }
    if (now - c.since >= limit) close_conn(c);
  }
}

}  // namespace tk
