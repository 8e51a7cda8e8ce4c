// The command path: one synchronous call through access check, decoding, body
// and answer; an asynchronous call's round trip through the blocking pool;
// and a burst of asynchronous calls at once, each holding a pool thread for
// 10 ms, beside the ideal time for the pool's thread cap.
//
//   bench_commands [calls] [google-benchmark flags...]   (calls: 1000 unless given)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "manifest/access.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/permissions.h"
#include "program/wire.h"
#include "shell/grants.h"
#include "shell/startup.h"
#include "toolkit/headless/headless.h"
#include "util/clock.h"

namespace {

std::unique_ptr<tk::App> make_app() {
  tk::AppContext context{"app.velk.bench", "Velk", "0.0.0", {}, program::access_rules()};
  auto app = std::make_unique<tk::App>(std::move(context), std::make_unique<tk::HeadlessBackend>());
  tk::WindowConfig main;
  main.label = "main";
  (void)app->create_window(main);
  program::wire(*app);
  return app;
}

tk::Invoke invoke(const char* name, tk::Json payload) {
  tk::Invoke call;
  call.name = name;
  call.payload = std::move(payload);
  call.label = "main";
  call.page_url = "http://localhost:24752/";
  return call;
}

// Counts answers and lets one thread wait for a number of them.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0, failed = 0;
  void add(const tk::Answer& a) {
    std::lock_guard lock(mu);
    ++count;
    failed += !a.ok();
    cv.notify_all();
  }
  void wait_for(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

void BM_SyncCall(benchmark::State& state) {
  auto app = make_app();
  size_t failed = 0;
  for (auto _ : state) {
    app->invoke(invoke("tray_set_quiet", {{"on", true}}), [&](tk::Answer a) { failed += !a.ok(); });
  }
  if (failed) state.SkipWithError("a call failed");
}
BENCHMARK(BM_SyncCall);

void BM_AsyncRoundTrip(benchmark::State& state) {
  platform::stand_in::set_grants({});
  auto app = make_app();
  Answers answers;
  size_t sent = 0;
  for (auto _ : state) {
    app->invoke(invoke("mac_display_count", tk::Json::object()), [&](tk::Answer a) { answers.add(a); });
    answers.wait_for(++sent);
  }
  if (answers.failed) state.SkipWithError("a call failed");
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

constexpr auto kHold = std::chrono::milliseconds(10);

// The real clock, except that every wait gives up after kHold.
class ShortWaits final : public velk::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point,
                  const std::function<bool()>& done) override {
    return cv.wait_for(lock, kHold, done);
  }
};

// Each call holds a pool thread for 10 ms (a microphone prompt nobody
// answers), so a large burst grows the pool to its cap.
void hold_each_call() {
  platform::stand_in::Grants grants;
  grants.microphone_answer.reset();
  platform::stand_in::set_grants(grants);
}

struct Burst {
  double ms = 0;
  size_t failed = 0, peak_threads = 0;
};

// `calls` calls sent at once to `app`; the time until the last answer.
Burst burst(tk::App& app, size_t calls) {
  Answers answers;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) {
    app.invoke(invoke("mac_request_microphone", tk::Json::object()), [&](tk::Answer a) { answers.add(a); });
  }
  answers.wait_for(calls);
  Burst b;
  b.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  b.failed = answers.failed;
  b.peak_threads = app.runtime().peak_blocking_threads();
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the machine itself asks for a thread right now: `count` plain threads
// started one after another and joined.
double thread_starts_ms(size_t count) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back([] {});
  for (auto& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Ideal: every call on a thread of its own from the first moment, in rounds of
// the pool's cap.
int burst_figures(size_t calls, int rounds) {
  hold_each_call();
  const size_t cap = tk::Runtime::kMaxBlockingThreads;
  const double ideal = static_cast<double>((calls + cap - 1) / cap) * static_cast<double>(kHold.count());
  std::vector<double> cold, warm;
  size_t peak = 0;
  for (int r = 0; r < rounds; ++r) {
    auto app = make_app();
    app->set_clock(std::make_shared<ShortWaits>());
    Burst first = burst(*app, calls);   // the pool grows from nothing
    Burst second = burst(*app, calls);  // its threads are still there
    if (first.failed || second.failed) return std::fprintf(stderr, "a call failed\n"), 1;
    cold.push_back(first.ms);
    warm.push_back(second.ms);
    peak = std::max(peak, second.peak_threads);
  }
  std::printf("for scale: this machine started %zu plain threads one after another in %.1f ms\n", std::min(calls, cap),
              thread_starts_ms(std::min(calls, cap)));
  std::printf(
      "%zu concurrent calls holding a pool thread %lld ms each, median of %d: %.1f ms from an empty pool, "
      "%.1f ms on a grown one; ideal %.0f ms; ratio %.2f (peak %zu pool threads)\n",
      calls, static_cast<long long>(kHold.count()), rounds, median(cold), median(warm), ideal, median(cold) / ideal,
      peak);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 1000;
  if (argc > 1 && argv[1][0] != '-') {
    calls = static_cast<size_t>(std::max(1L, std::atol(argv[1])));
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (int failed = burst_figures(calls, 7)) return failed;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
