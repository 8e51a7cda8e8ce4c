// The attacks of the page-server tests against any HTTP server on
// 127.0.0.1:PORT, with figures: how fast a probe on a new connection is
// answered during each, and how many clients of a burst are answered.
// `bench/side-by-side` runs it against the page server and nginx.
//
//   bench_page_attacks PORT [SECONDS]      (seconds of probing per attack, default 3)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "page_attacks.h"

namespace {

using namespace std::chrono_literals;
using page_attacks::Crowd;

constexpr auto kProbeDeadline = 20s;

void print_probes(const char* what, const page_attacks::ProbeFigures& f) {
  std::printf(
      "%-34s probes %4zu  answered %4zu  closed %4zu  late %2zu   median %7.1f ms  p99 %7.1f ms  worst %7.1f ms\n",
      what, f.probes, f.answered, f.closed, f.late, f.quantile(0.5), f.quantile(0.99), f.worst());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto seconds = std::chrono::seconds(argc == 3 ? std::atoi(argv[2]) : 3);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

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
