// The attacks of the page-server tests against any HTTP server on
// 127.0.0.1:PORT, with figures: how fast a probe on a new connection is
// answered during each, and how many clients of a burst are answered.
// `bench/side-by-side` runs it against the page server and nginx.
//
//   bench_page_attacks PORT [SECONDS]      (seconds of probing per attack, default 3)
//
// With --other-user N, another user (65534; run as root) keeps N connections
// to 127.0.0.1 open that never send a byte, reopening each one the server
// closes, while the person (this process's user, as the server's) asks for
// "/" on a new connection every 0.5 s, over 127.0.0.1, ::1 and
// ::ffff:127.0.0.1 in turn, each ask given up after 30 s, and keeps one
// keep-alive connection over each of the three, asking on each every 6 s.
// Given the server's process id, it also prints the processor time the
// server spent from the first of those connections to the last probe.
// `bench/other-user` runs it against several builds' servers in turns.
//
//   bench_page_attacks PORT --other-user N [SECONDS [SERVER_PID]]   (seconds of probing, default 30)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "page_attacks.h"

namespace {

using namespace std::chrono_literals;
using page_attacks::Clock;
using page_attacks::Crowd;
using page_attacks::Via;
using std::chrono::milliseconds;

constexpr auto kProbeDeadline = 20s;

void print_probes(const char* what, const page_attacks::ProbeFigures& f) {
  std::printf(
      "%-34s probes %4zu  answered %4zu  closed %4zu  late %2zu   median %7.1f ms  p99 %7.1f ms  worst %7.1f ms\n",
      what, f.probes, f.answered, f.closed, f.late, f.quantile(0.5), f.quantile(0.99), f.worst());
  std::fflush(stdout);
}

// The person's keep-alive connection: one request at once, then one every
// `every`, each answer awaited up to `deadline`. Ends at the first request the
// server does not answer on it.
class KeepAlive {
 public:
  KeepAlive(uint16_t port, Via via, milliseconds every, milliseconds deadline) : start_(Clock::now()) {
    fd_ = page_attacks::start_connect(port, via);
    thread_ = std::thread([this, every, deadline] {
      if (fd_ < 0) lost_after_ = 0;
      while (fd_ >= 0 && !stop_) {
        if (!ask(deadline)) {
          lost_after_ = std::chrono::duration<double>(Clock::now() - start_).count();
          return;
        }
        ++answered_;
        for (const auto next = Clock::now() + every; !stop_ && Clock::now() < next;)
          std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~KeepAlive() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t answered() const { return answered_; }
  // Seconds from the start to the request that went unanswered; negative
  // while every one was answered.
  double lost_after() const { return lost_after_; }

 private:
  bool ask(milliseconds deadline) {
    static const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto end = Clock::now() + deadline;
    size_t sent = 0;
    std::string got;
    while (Clock::now() < end) {
      const bool sending = sent < get.size();
      pollfd p{fd_, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (sending) {
        const ssize_t s = ::send(fd_, get.data() + sent, get.size() - sent, MSG_NOSIGNAL);
        if (s < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (s > 0) sent += static_cast<size_t>(s);
        continue;
      }
      char buf[16384];
      const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      if (page_attacks::whole_answer(got)) return true;
    }
    return false;
  }

  Clock::time_point start_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::atomic<double> lost_after_{-1};
  std::thread thread_;
};

std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%6.3f", s);
  return buf;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The processor time `pid` has spent so far, in seconds; negative when it
// cannot be read.
double processor_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then 10 fields, then utime and stime.
  const char* at = stat.c_str() + end + 2;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(at, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int other_user(uint16_t port, size_t count, std::chrono::seconds seconds, pid_t server) {
  constexpr uid_t kOtherUser = 65534;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "--other-user needs root: the crowd becomes user %u\n", kOtherUser);
    return 2;
  }
  const double load_before = load_average();
  std::vector<std::unique_ptr<KeepAlive>> kept;
  for (Via via : page_attacks::kEveryVia) {
    kept.push_back(std::make_unique<KeepAlive>(port, via, 6s, 30s));
    while (kept.back()->answered() == 0 && kept.back()->lost_after() < 0) std::this_thread::sleep_for(10ms);
  }
  const double cpu_before = server > 0 ? processor_seconds(server) : -1;
  const auto flood_start = Clock::now();
  Crowd crowd(port, Crowd::silent, count, {kOtherUser, Via::v4});
  // Every connection made once, and a little over TCP_DEFER_ACCEPT's second
  // for the server to be handed them.
  const auto made_by = Clock::now() + 60s;
  while (crowd.connected() < count && !crowd.failed() && Clock::now() < made_by) std::this_thread::sleep_for(10ms);
  if (crowd.failed() || crowd.connected() < count) {
    std::fprintf(stderr, "the crowd made %zu of %zu connections\n", crowd.connected(), count);
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const std::vector<Via> vias(std::begin(page_attacks::kEveryVia), std::end(page_attacks::kEveryVia));
  page_attacks::Prober probe(port, 30s, 500ms, vias);
  std::this_thread::sleep_for(seconds);
  const auto f = probe.stop();
  const double cpu_after = server > 0 ? processor_seconds(server) : -1;
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  for (auto& k : kept) k->stop();
  const size_t closed = crowd.ended();
  // Of the answered probes; an unanswered one is counted apart.
  auto seconds_of = [&](double ms) { return f.answered == 0 ? std::string("      -") : fmt_seconds(ms / 1000); };
  std::printf(
      "other user's silent connections %5zu  probes %3zu  answered %3zu  unanswered %2zu  refused %2zu   "
      "median %s s  worst %s s   keep-alive",
      count, f.probes, f.answered, f.late, f.closed, seconds_of(f.quantile(0.5)).c_str(),
      seconds_of(f.worst()).c_str());
  for (size_t i = 0; i < kept.size(); ++i) {
    std::printf(" %s %s", page_attacks::name(page_attacks::kEveryVia[i]), kept[i]->lost_after() < 0 ? "kept" : "lost");
    if (kept[i]->lost_after() >= 0) std::printf(" after %.1f s", kept[i]->lost_after());
    std::printf(" (%zu)", kept[i]->answered());
  }
  std::printf("   closed of theirs %zu", closed);
  if (cpu_before >= 0 && cpu_after >= 0)
    std::printf("   server cpu %.2f s  in %.1f s", cpu_after - cpu_before, flood_seconds);
  std::printf("   load %.0f-%.0f\n", load_before, load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool other = argc >= 4 && std::strcmp(argv[2], "--other-user") == 0;
  if (other ? argc > 6 : (argc < 2 || argc > 3)) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n       %s PORT --other-user N [SECONDS [SERVER_PID]]\n", argv[0],
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (other)
    return other_user(port, static_cast<size_t>(std::atoll(argv[3])),
                      std::chrono::seconds(argc >= 5 ? std::atoi(argv[4]) : 30),
                      argc == 6 ? static_cast<pid_t>(std::atoi(argv[5])) : 0);
  const auto seconds = std::chrono::seconds(argc == 3 ? std::atoi(argv[2]) : 3);

  {
    page_attacks::Prober probe(port, kProbeDeadline);
    std::this_thread::sleep_for(seconds);
    print_probes("no attack", probe.stop());
  }
  const struct {
    Crowd::Kind kind;
    size_t count;
    const char* name;
  } crowds[] = {
      {Crowd::heads, 260, "260 unfinished heads"},
      {Crowd::pipelined, 256, "256 pipelining, never reading"},
      {Crowd::slow_readers, 256, "256 pipelining, reading slowly"},
  };
  for (const auto& c : crowds) {
    Crowd crowd(port, c.kind, c.count);
    while (crowd.rounds() < 3) std::this_thread::sleep_for(10ms);
    page_attacks::Prober probe(port, kProbeDeadline);
    std::this_thread::sleep_for(seconds);
    print_probes(c.name, probe.stop());
  }
  for (size_t count : {300, 1000, 5000}) {
    page_attacks::Prober probe(port, kProbeDeadline);
    const auto out = page_attacks::burst(port, count, 60s);
    const auto probes = probe.stop();
    std::printf("burst of %4zu, all connected first: answered %4zu  refused %4zu  cut %zu  pending %zu%s\n", count,
                out.answered, out.refused, out.cut, out.pending, out.failed ? "  (could not open every client)" : "");
    print_probes("  probes meanwhile", probes);
  }
  return 0;
}
