// ui::outline over a stand-in window of 4,000 elements, and over one whose
// every read but AXChildren takes just under the 0.25 s messaging timeout
// (the walk's own 10 s deadline bounds it; the time runs on a clock that
// moves by itself, so the figure is the work, and the walk's time is
// printed as a counter).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/permissions.h"
#include "screen/outline.h"
#include "util/clock.h"

namespace {

namespace sax = platform::stand_in::ax;
namespace ax = platform::ax;

constexpr pid_t kPid = 901;

// A window of `count` elements, all of them examined: groups of ten holding
// groups and texts, and a button every 40th (100 controls, under the cap).
std::vector<sax::NodeId> build(size_t count) {
  sax::reset();
  platform::stand_in::set_workspace({{.pid = kPid, .bundle_id = "com.example.big", .name = "Big"}});
  platform::stand_in::set_front(kPid);
  auto g = platform::stand_in::grants();
  g.accessibility = true;
  platform::stand_in::set_grants(g);
  const auto app = sax::add_app(kPid);
  const auto window = sax::add_element(kPid, "AXWindow");
  sax::set(app, "AXFocusedWindow", sax::Ref{window});
  std::vector<sax::NodeId> all{window};
  std::vector<sax::RefList> children(count);
  for (size_t i = 1; i < count; ++i) {
    const auto e = sax::add_element(kPid, i % 40 == 0 ? "AXButton" : i % 2 ? "AXGroup" : "AXStaticText");
    sax::set(e, "AXTitle", ax::Text{"Item " + std::to_string(i)});
    sax::set(e, "AXValue", ax::Text{"value " + std::to_string(i)});
    children[(i - 1) / 10].ids.push_back(e);
    all.push_back(e);
  }
  for (size_t i = 0; i < all.size(); ++i)
    if (!children[i].ids.empty()) sax::set(all[i], "AXChildren", children[i]);
  return all;
}

void BM_Outline4000(benchmark::State& state) {
  build(4000);
  ui::Memory memory;
  auto clock = velk::real_clock();
  for (auto _ : state) {
    auto o = ui::outline(memory, *clock, std::nullopt);
    if (!o.ok()) state.SkipWithError(o.error().c_str());
    benchmark::DoNotOptimize(o);
  }
  sax::reset();
}
BENCHMARK(BM_Outline4000)->Unit(benchmark::kMillisecond);

void BM_OutlineSlowReads(benchmark::State& state) {
  auto all = build(4000);
  auto clock = std::make_shared<velk::ManualClock>();
  clock->set_auto_advance(true);
  sax::use_clock(clock);
  // Each element answers just under the timeout: every read but the first
  // (AXChildren of the window) costs 249 ms.
  for (size_t i = 1; i < all.size(); ++i) sax::answer_after(all[i], std::chrono::milliseconds(249));
  ui::Memory memory;
  double walked = 0;
  for (auto _ : state) {
    const auto start = clock->now();
    auto o = ui::outline(memory, *clock, std::nullopt);
    if (!o.ok()) state.SkipWithError(o.error().c_str());
    walked = std::chrono::duration<double>(clock->now() - start).count();
    benchmark::DoNotOptimize(o);
  }
  state.counters["walk_s"] = walked;
  sax::reset();
}
BENCHMARK(BM_OutlineSlowReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
