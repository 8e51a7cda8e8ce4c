// The screen context over a large app, and one clipboard-watcher pass when
// nothing was copied.
#include <benchmark/benchmark.h>

#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "screen/context.h"
#include "screen/insertion.h"
#include "util/clock.h"

namespace {

namespace sax = platform::stand_in::ax;
namespace ax = platform::ax;

constexpr pid_t kPid = 900;

// An app of `count` elements: a window holding groups of ten, the focused
// field and the element under the pointer deep inside.
void build_app(size_t count) {
  sax::reset();
  platform::stand_in::set_workspace({{.pid = kPid, .bundle_id = "com.example.big", .name = "Big"}});
  platform::stand_in::set_front(kPid);
  // Changes one grant in the current set, so the others stay as they were.
  auto g = platform::stand_in::grants();
  g.accessibility = true;
  platform::stand_in::set_grants(g);
  const auto app = sax::add_app(kPid);
  const auto window = sax::add_element(kPid, "AXWindow");
  sax::set(window, "AXTitle", ax::Text{"A window with a long enough title to be clipped at some point"});
  sax::set(app, "AXFocusedWindow", sax::Ref{window});
  std::vector<sax::NodeId> all{window};
  // Starts at 2 because the app and the window count as the first two elements.
  for (size_t i = 2; i < count; ++i) {
    const auto e = sax::add_element(kPid, i % 10 ? "AXStaticText" : "AXGroup");
    // Each entry of the list parents the next ten elements. For 4000, element 3999 hangs under
    // 400, then 40, then 4, then the window.
    sax::set(e, "AXParent", sax::Ref{all[(i - 2) / 10]});
    sax::set(e, "AXRoleDescription", ax::Text{"text"});
    if (i % 3 == 0) sax::set(e, "AXValue", ax::Text{"Item " + std::to_string(i)});
    sax::place(e, {double(i % 100) * 10, double(i / 100) * 10, 10, 10});
    all.push_back(e);
  }
  sax::set(app, "AXFocusedUIElement", sax::Ref{all.back()});
  sax::set(all.back(), "AXSelectedText", ax::Text{std::string(3000, 'x')});
  // Elements sit in rows of 100, each 10 by 10, so this point is the middle of element 2055:
  // column 55, row 20. The count must exceed 2055 for it to exist.
  platform::stand_in::set_pointer({555, 205});
}

void BM_MacContext4000(benchmark::State& state) {
  build_app(4000);
  for (auto _ : state) benchmark::DoNotOptimize(tk::Json(context::read(true)));
  sax::reset();
}
BENCHMARK(BM_MacContext4000);

void BM_WatcherPassUnchanged(benchmark::State& state) {
  platform::stand_in::copy_to_general({{"public.utf8-plain-text", "already there"}});
  // Read after the copy above, so that copy already counts as seen and the passes have nothing new
  // to report.
  int64_t seen = platform::general_change_count();
  size_t reported = 0;
  for (auto _ : state) insertion::watch_pass(seen, *velk::real_clock(), [&](const insertion::Copied&) { ++reported; });
  // Checked after the loop, to keep the test out of the timing.
  if (reported) state.SkipWithError("a pass reported a copy");
}
BENCHMARK(BM_WatcherPassUnchanged);

}  // namespace
