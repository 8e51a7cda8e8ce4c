// The program runner: what one run of /bin/true costs through `actions::run`
// beside a bare posix_spawn + waitpid of the same program, measured
// interleaved in one run, with the ratio; then how fast 8 MiB comes back when
// a program writes 4 MiB to each output at once.
//
//   bench_run [runs] [google-benchmark flags...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/run.h"

// Two small launchers start the same program and return true only if it ran and succeeded. The
// hand-timed comparison and the registered benchmarks both call them, so they measure the same
// work. The comparison runs first and prints its medians, and if a launch fails there, main
// returns before Google Benchmark is initialized. The last benchmark checks how much output came
// back as well as timing it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool bare_true() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // The raw wait status is zero only for a normal exit with code 0, so a signal or another exit
  // code gives false.
  return waitpid(pid, &status, 0) == pid && status == 0;
}

bool runner_true() {
  auto r = actions::run("/bin/true", {}, 10s);
  return r.ok() && r.value().ok;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle value: 200 samples give index 100. The list must not be empty, which main ensures by
// asking for at least one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates the two so that both see the same machine.
int side_by_side(int runs) {
  std::vector<double> bare, runner;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!bare_true()) return std::fprintf(stderr, "bare /bin/true failed\n"), 1;
    auto t1 = Clock::now();
    if (!runner_true()) return std::fprintf(stderr, "actions::run(/bin/true) failed\n"), 1;
    auto t2 = Clock::now();
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    runner.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double b = median(bare), r = median(runner);
  std::printf("/bin/true, median of %d: actions::run %.0f us, bare posix_spawn + waitpid %.0f us, ratio %.2f\n", runs,
              r, b, r / b);
  std::fflush(stdout);
  return 0;
}

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!runner_true()) state.SkipWithError("/bin/true did not run");
  }
}
// Wall time is used because the work happens in a child process, which this thread's CPU time
// would miss.
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_true()) state.SkipWithError("/bin/true did not run");
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BothOutputsAtOnce(benchmark::State& state) {
  const auto per_stream = static_cast<size_t>(state.range(0));
  // The first head runs in the background so both streams fill together; wait keeps the shell from
  // exiting before it ends.
  const std::string script = "head -c " + std::to_string(per_stream) + " /dev/zero & head -c " +
                             std::to_string(per_stream) + " /dev/zero >&2; wait";
  for (auto _ : state) {
    auto r = actions::run("/bin/sh", {"-c", script}, 60s);
    if (!r.ok() || r.value().out.size() != per_stream || r.value().err.size() != per_stream)
      state.SkipWithError("the outputs did not come back whole");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * per_stream));
}
BENCHMARK(BM_BothOutputsAtOnce)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  if (argc > 1 && argv[1][0] != '-') {
    runs = std::max(1, std::atoi(argv[1]));
    // Drops the run count so that Google Benchmark sees only its own flags.
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (int failed = side_by_side(runs)) return failed;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
