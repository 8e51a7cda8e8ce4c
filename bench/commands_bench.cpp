// The command path: one synchronous call through access check, decoding, body
// and answer; an asynchronous call's round trip through the blocking pool;
// and 10,000 asynchronous calls at once, with the pool's peak thread count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "manifest/access.h"
#include "platform/permissions.h"
#include "program/wire.h"
#include "shell/grants.h"
#include "shell/startup.h"
#include "toolkit/headless/headless.h"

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

// Each call holds a pool thread for 10 ms (a microphone prompt nobody
// answers), so the pool grows to its cap.
void BM_TenThousandConcurrentCalls(benchmark::State& state) {
  platform::stand_in::Grants grants;
  grants.microphone_answer.reset();
  platform::stand_in::set_grants(grants);
  grants::set_microphone_wait(std::chrono::milliseconds(10));
  size_t peak = 0;
  for (auto _ : state) {
    auto app = make_app();
    Answers answers;
    for (int i = 0; i < 10000; ++i) {
      app->invoke(invoke("mac_request_microphone", tk::Json::object()), [&](tk::Answer a) { answers.add(a); });
    }
    answers.wait_for(10000);
    peak = std::max(peak, app->runtime().peak_blocking_threads());
    if (answers.failed) state.SkipWithError("a call failed");
  }
  state.counters["peak_pool_threads"] = static_cast<double>(peak);
}
BENCHMARK(BM_TenThousandConcurrentCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
