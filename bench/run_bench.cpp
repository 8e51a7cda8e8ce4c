// The program runner: what one run of /bin/true costs (spawn, two readers,
// polling, reaping), and how fast 8 MiB comes back when a program writes
// 4 MiB to each output at once.
#include <benchmark/benchmark.h>

#include <string>

#include "actions/run.h"

namespace {

using namespace std::chrono_literals;

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = actions::run("/bin/true", {}, 10s);
    if (!r.ok() || !r.value().ok) state.SkipWithError("/bin/true did not run");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BothOutputsAtOnce(benchmark::State& state) {
  const auto per_stream = static_cast<size_t>(state.range(0));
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
