#pragma once
// Crowds of hostile or merely many clients for a local HTTP server, and a
// probe that keeps asking it for "/" meanwhile. The page-server tests and
// bench_page_attacks (beside nginx) share them. They reach the loopback only
// (127.0.0.1 unless told), and each runs for a bounded time with a bounded
// number of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace page_attacks {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loopback a client comes by: 127.0.0.1, ::1, or 127.0.0.1 from an IPv6
// socket (::ffff:127.0.0.1), which the server's IPv4 socket accepts.
enum class Via { v4, v6, mapped };
inline constexpr Via kEveryVia[] = {Via::v4, Via::v6, Via::mapped};

inline const char* name(Via via) {
  switch (via) {
    case Via::v4: return "127.0.0.1";
    case Via::v6: return "::1";
    case Via::mapped: return "::ffff:127.0.0.1";
  }
  return "?";
}

// A non-blocking socket connecting to the loopback on `port` by `via`; -1
// when none could be made.
inline int start_connect(uint16_t port, Via via = Via::v4) {
  const int fd = ::socket(via == Via::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(port);
  if (via == Via::mapped) {
    const int no = 0;  // whatever net.ipv6.bindv6only says
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    a6.sin6_addr = in6_addr{};
    a6.sin6_addr.s6_addr[10] = a6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a6.sin6_addr.s6_addr[12], &a.sin_addr, 4);
  }
  const int made = via == Via::v4 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))
                                  : ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof(a6));
  if (made != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// A status 200 head and as many body bytes as its Content-Length says.
inline bool whole_answer(const std::string& got) {
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) return false;
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return got.size() - end - 4 == std::stoul(head.substr(at + 17));
}

enum class Got { answered, closed, late };

// One GET "/" on a new connection, read until the server closes it or
// `deadline` passes.
inline Got fetch(uint16_t port, milliseconds deadline, Via via = Via::v4) {
  const auto end = Clock::now() + deadline;
  const int fd = start_connect(port, via);
  if (fd < 0) return Got::closed;
  size_t sent = 0;
  std::string got;
  Got result = Got::late;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(sent < kGet.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (sent < kGet.size()) {
      const ssize_t s = ::send(fd, kGet.data() + sent, kGet.size() - sent, MSG_NOSIGNAL);
      if (s > 0) sent += static_cast<size_t>(s);
      if (s < 0 && errno != EAGAIN && errno != EINTR) {
        result = Got::closed;
        break;
      }
      continue;
    }
    char buf[16384];
    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      result = whole_answer(got) ? Got::answered : Got::closed;
      break;
    }
  }
  ::close(fd);
  return result;
}

struct ProbeFigures {
  size_t probes = 0, answered = 0, closed = 0, late = 0;
  std::vector<double> ms;  // of each answered probe, from connecting to the end of the answer

  double quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Asks for "/" again and again, `every` apart, each ask given up after
// `deadline`, by each of `vias` in turn.
class Prober {
 public:
  Prober(uint16_t port, milliseconds deadline, milliseconds every = milliseconds(10),
         std::vector<Via> vias = {Via::v4}) {
    thread_ = std::thread([this, port, deadline, every, vias = std::move(vias)] {
      for (size_t turn = 0; !stop_; ++turn) {
        const auto start = Clock::now();
        const Got got = fetch(port, deadline, vias[turn % vias.size()]);
        ++figures_.probes;
        ++probes_;
        if (got == Got::answered) {
          ++figures_.answered;
          figures_.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++(got == Got::closed ? figures_.closed : figures_.late);
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Prober() { stop(); }
  size_t probes() const { return probes_; }
  ProbeFigures stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return figures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> probes_{0};
  ProbeFigures figures_;
  std::thread thread_;
};

// `count` connections kept open by one thread, each reconnected when the
// server ends it:
//   heads         send a request head one byte per 100 ms and never end it;
//   pipelined     send requests back to back and never read an answer;
//   slow_readers  the same, reading 4 KiB of answers per 10 ms;
//   silent        never send a byte.
class Crowd {
 public:
  enum Kind { heads, pipelined, slow_readers, silent };

  // Who makes the connections, and to which loopback. With `user`, the
  // crowd's thread takes that user's credentials (only root can) before it
  // connects, so that the server sees another user's sockets; the rest of the
  // process keeps its own.
  struct From {
    std::optional<uid_t> user;
    Via via = Via::v4;
  };

  Crowd(uint16_t port, Kind kind, size_t count) : Crowd(port, kind, count, From{}) {}
  Crowd(uint16_t port, Kind kind, size_t count, From from) : port_(port), kind_(kind), from_(from), conns_(count) {
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    payload_ = kind == heads ? "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " : burst;
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  // Connections the server ended so far.
  size_t ended() const { return ended_; }
  // Connections made so far, the first `count` included.
  size_t connected() const { return connected_; }
  // Rounds over all the connections so far.
  size_t rounds() const { return rounds_; }
  // Whether the thread could not become `From::user`: it made no connection.
  bool failed() const { return failed_; }

 private:
  struct Conn {
    int fd = -1;
    size_t at = 0;  // of the payload, sent
  };

  void run() {
    if (from_.user) {
      // The system calls themselves, which change this thread alone (glibc's
      // wrappers would change every thread's).
      const long u = *from_.user;
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, u, u, u) != 0 ||
          ::syscall(SYS_setresuid, u, u, u) != 0) {
        failed_ = true;
        return;
      }
    }
    const milliseconds tick(kind_ == heads ? 100 : 10);
    while (!stop_) {
      const auto next = Clock::now() + tick;
      for (auto& c : conns_) {
        if (stop_) break;
        if (c.fd < 0) {
          c.fd = start_connect(port_, from_.via);
          c.at = 0;
          if (c.fd >= 0) ++connected_;
          continue;
        }
        if (!step(c)) {
          ::close(c.fd);
          c.fd = -1;
          ++ended_;
        }
      }
      ++rounds_;
      std::this_thread::sleep_until(next);
    }
  }

  // False once the server has ended the connection.
  bool step(Conn& c) {
    char buf[4096];
    if (kind_ != pipelined) {
      const ssize_t r = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN)) return false;
    }
    if (kind_ == silent) return true;
    if (kind_ == heads) {
      const char next = c.at < payload_.size() ? payload_[c.at] : 'a';
      const ssize_t s = ::send(c.fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (s == 1) ++c.at;
      return s == 1 || errno == EAGAIN || errno == ENOTCONN;
    }
    for (int i = 0; i < 64; ++i) {  // as much as the socket takes, within bounds
      const ssize_t s = ::send(c.fd, payload_.data() + c.at, payload_.size() - c.at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (s < 0) return errno == EAGAIN || errno == ENOTCONN || errno == EINTR;
      c.at = (c.at + static_cast<size_t>(s)) % payload_.size();
    }
    return true;
  }

  uint16_t port_;
  Kind kind_;
  From from_;
  std::vector<Conn> conns_;
  std::string payload_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ended_{0}, connected_{0}, rounds_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

struct BurstFigures {
  size_t answered = 0;  // a whole answer
  size_t refused = 0;   // closed or reset before any answer
  size_t cut = 0;       // part of an answer, then the end
  size_t pending = 0;   // nothing yet when the bound ran out
  bool failed = false;  // the client side could not be set up
};

// `count` ordinary clients at once: each sends one GET once it is connected
// and reads until the server closes. Waits at most `bound`. The clients are
// all connected first, then each sends, as one thread that opens them all
// at once does; `eager` lets each send as soon as it is connected instead.
// They come by each of `vias` in turn.
inline BurstFigures burst(uint16_t port, size_t count, milliseconds bound, bool eager = false,
                          const std::vector<Via>& vias = {Via::v4}) {
  BurstFigures out;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Client {
    int fd = -1;
    size_t sent = 0;
    std::string got;
    bool done = true;
  };
  std::vector<Client> clients(count);
  size_t open = 0;
  auto finish = [&](Client& c) {
    if (whole_answer(c.got)) {
      ++out.answered;
    } else if (c.got.empty()) {
      ++out.refused;
    } else {
      ++out.cut;
    }
    ::close(c.fd);
    c.done = true;
    --open;
  };
  epoll_event events[256];
  auto serve = [&](int timeout) {
    const int n = ::epoll_wait(ep, events, 256, timeout);
    for (int k = 0; k < n; ++k) {
      Client& c = clients[events[k].data.u64];
      if (c.done) continue;
      const uint32_t e = events[k].events;
      if (c.sent < kGet.size() && (e & EPOLLOUT) && !(e & EPOLLERR)) {
        const ssize_t s = ::send(c.fd, kGet.data() + c.sent, kGet.size() - c.sent, MSG_NOSIGNAL);
        if (s > 0) c.sent += static_cast<size_t>(s);
        if (c.sent == kGet.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = events[k].data.u64;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[16384];
        for (;;) {
          const ssize_t r = ::recv(c.fd, buf, sizeof(buf), 0);
          if (r > 0) {
            c.got.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          finish(c);
          break;
        }
      }
    }
  };
  const auto end = Clock::now() + bound;
  for (size_t i = 0; i < count; ++i) {
    Client& c = clients[i];
    c.fd = start_connect(port, vias[i % vias.size()]);
    if (c.fd < 0) {
      out.failed = true;
      break;
    }
    c.done = false;
    ++open;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    if (eager && i % 16 == 15) serve(0);
  }
  while (open > 0 && Clock::now() < end) serve(100);
  for (auto& c : clients) {
    if (!c.done) {
      ++out.pending;
      ::close(c.fd);
    }
  }
  ::close(ep);
  return out;
}

}  // namespace page_attacks
