/*
 * Exercises the commands that list app windows, report where one window stands and what screen
 * space is usable, and move a window. Each test fills a simulated workspace through add(), which
 * registers a running app and gives it one accessible window, and then calls a command and
 * compares its JSON or its error. The apps vector is the test's own copy of the workspace, so a
 * change to it takes effect only after set_workspace is called again. The first app added becomes
 * the front app, which is what a command without a name acts on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "screen_support.h"
#include "support.h"

namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// All three window commands answer with this same sentence when the grant is missing.
constexpr const char* kNoGrant =
    "Velk cannot move windows until Accessibility is on (System Settings \u203a Privacy & Security \u203a "
    "Accessibility).";

// Apps with one window each, the first in front.
class Windows : public Scene {
 protected:
  struct Win {
    pid_t pid;
    NodeId app, window;
  };

  // Starts from an empty workspace, so the listings hold only what a test adds.
  void SetUp() override {
    Scene::SetUp();
    platform::stand_in::set_workspace({});
  }

  // Fills in the pid and name, and a bundle id only if the traits have none. An app without a
  // bundle id therefore has to have it removed afterwards and the workspace set again.
  Win add(const std::string& name, ax::Rect frame, platform::RunningApp traits = {}) {
    traits.pid = next_pid++;
    traits.name = name;
    if (!traits.bundle_id) traits.bundle_id = "com.example." + name;
    apps.push_back(traits);
    platform::stand_in::set_workspace(apps);
    // Decided by the size of the list, so clearing apps makes the next one added the front app
    // again.
    if (apps.size() == 1) platform::stand_in::set_front(traits.pid);
    Win w{traits.pid, sax::add_app(traits.pid), 0};
    w.window = sax::add_element(traits.pid, "AXWindow");
    sax::set(w.app, "AXFocusedWindow", sax::Ref{w.window});
    sax::set(w.window, "AXPosition", ax::Point{frame.x, frame.y});
    sax::set(w.window, "AXSize", ax::Size{frame.width, frame.height});
    sax::settable(w.window, "AXPosition");
    sax::settable(w.window, "AXSize");
    sax::settable(w.window, "AXMinimized");
    sax::settable(w.app, "AXManualAccessibility");
    return w;
  }

  // Takes raw JSON for both arguments, so tests can send null names and malformed frames.
  tk::Answer move(const tk::Json& name, const tk::Json& frame) {
    return call("mac_move_window", {{"name", name}, {"frame", frame}});
  }

  std::vector<platform::RunningApp> apps;
  // Counts on even when apps is cleared, so a pid isn't used twice within a test.
  pid_t next_pid = 600;
};

// Only Notes and Main are expected to remain; every other app fails for one reason of its own.
TEST_F(Windows, LayoutListsOneWindowPerVisibleRegularApp) {
  add("Notes", {10, 20, 800, 600});
  add("Hidden", {0, 0, 500, 500}, {.hidden = true});
  add("Agent", {0, 0, 500, 500}, {.activation_policy = 1});
  const auto mini = add("Mini", {0, 0, 500, 500});
  sax::set(mini.window, "AXMinimized", ax::Boolean{true});
  const auto full = add("Full", {0, 0, 500, 500});
  sax::set(full.window, "AXFullScreen", ax::Boolean{true});
  // Each side must be at least 100. 99 and 99.5 fall just short, while the 100 by 100 window of
  // Main is kept, negative position included.
  add("Narrow", {0, 0, 99, 500});
  add("Short", {0, 0, 500, 99.5});
  const auto nan = add("NaN", {0, 0, 500, 500});
  // NaN compares false with everything, so a plain "smaller than 100" test would let this window
  // through.
  sax::set(nan.window, "AXSize", ax::Size{std::nan(""), 500});
  const auto main_only = add("Main", {-1440, -50.5, 100, 100});
  apps.back().bundle_id.reset();
  platform::stand_in::set_workspace(apps);
  // With no focused window the main one is used instead, so Main stays in the list.
  sax::unset(main_only.app, "AXFocusedWindow");
  sax::set(main_only.app, "AXMainWindow", sax::Ref{main_only.window});
  const auto gone = add("Gone", {0, 0, 500, 500});
  sax::vanish_app(gone.pid);
  const auto wrong = add("Wrong", {0, 0, 500, 500});
  // The attribute is there but holds a size, so the window has no usable position and is left out.
  sax::set(wrong.window, "AXPosition", ax::Size{1, 2});
  add("Velk", {0, 0, 500, 500});
  // Makes the last app added the program's own, which is left out of its own listing.
  platform::stand_in::set_own_pid(apps.back().pid);

  trust(true);
  auto j = answer("mac_window_layout");
  EXPECT_EQ(
      j.dump(),
      R"([{"app":"Notes","bundleId":"com.example.Notes","frame":{"x":10.0,"y":20.0,"width":800.0,"height":600.0}},)"
      R"({"app":"Main","bundleId":null,"frame":{"x":-1440.0,"y":-50.5,"width":100.0,"height":100.0}}])");
  // Each looked-for app was asked for its elements.
  EXPECT_EQ(sax::get(mini.app, "AXManualAccessibility").has_value(), true);
}

TEST_F(Windows, LayoutStopsAtTwentyInWorkspaceOrder) {
  for (int i = 0; i < 25; ++i) add("App" + std::to_string(i), {double(i), 0, 200, 200});
  auto j = answer("mac_window_layout");
  ASSERT_EQ(j.size(), 20u);
  EXPECT_EQ(j[0]["app"], "App0");
  EXPECT_EQ(j[19]["app"], "App19");
}

TEST_F(Windows, WithoutTheGrantEveryCommandSaysSo) {
  add("Notes", {10, 20, 800, 600});
  trust(false);
  // The move carries a valid frame, so the missing grant is the only thing that can fail.
  for (const auto& [name, payload] :
       std::vector<std::pair<std::string, tk::Json>>{{"mac_window_layout", tk::Json::object()},
                                                     {"mac_window_place", tk::Json::object()},
                                                     {"mac_move_window", {{"frame", {0, 0, 500, 500}}}}}) {
    auto a = call(name, payload);
    ASSERT_FALSE(a.ok()) << name;
    EXPECT_EQ(a.error(), kNoGrant) << name;
  }
}

TEST_F(Windows, PlaceGivesTheFrameAndTheUsableAreas) {
  const auto notes = add("Notes", {10, 20, 800, 600});
  add("Music", {5, 6, 700, 500});
  // Full and visible areas differ on the main screen, 900 high against 800 from y 25, and the
  // answer must give the visible one. The second screen lies to the left, so its coordinates are
  // negative.
  platform::stand_in::set_screens({
      {.name = "main",
       .width = 1440,
       .height = 900,
       .visible_x = 0,
       .visible_y = 25,
       .visible_width = 1440,
       .visible_height = 800},
      {.name = "left",
       .x = -1920,
       .y = -200,
       .width = 1920,
       .height = 1080,
       .visible_x = -1920,
       .visible_y = -200,
       .visible_width = 1920,
       .visible_height = 1080},
  });
  EXPECT_EQ(answer("mac_window_place", {{"name", nullptr}}).dump(),
            R"({"app":"Notes","frame":{"x":10.0,"y":20.0,"width":800.0,"height":600.0},"displays":[)"
            R"({"x":0.0,"y":25.0,"width":1440.0,"height":800.0},)"
            R"({"x":-1920.0,"y":-200.0,"width":1920.0,"height":1080.0}]})");
  // Names are matched trimmed and without regard to case, and a named app needn't be in front.
  EXPECT_EQ(answer("mac_window_place", {{"name", " music "}})["app"], "Music");

  platform::stand_in::set_screens({});
  EXPECT_EQ(answer("mac_window_place").dump(),
            R"({"app":"Notes","frame":{"x":10.0,"y":20.0,"width":800.0,"height":600.0},"displays":[]})");

  // The setups build on each other and must run in this order. Each one breaks something that is
  // checked earlier than the faults still left from before: when the window goes missing, for
  // instance, its size still can't be read, but the window is what is reported.
  struct Case {
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {[&] { sax::set(notes.window, "AXPosition", ax::Text{"10,20"}); }, "Its window has no position."},
      {[&] {
         // Restores a valid position first, or the previous case's error would hide the size.
         sax::set(notes.window, "AXPosition", ax::Point{1, 2});
         sax::fail_read(notes.window, "AXSize", ax::Error::CannotComplete);
       },
       "Its window has no size."},
      {[&] {
         // Both ways to a window have to fail, since the main window stands in for a missing
         // focused one.
         sax::unset(notes.app, "AXFocusedWindow");
         sax::fail_read(notes.app, "AXMainWindow", ax::Error::NoValue);
       },
       "Notes has no window to move."},
      {[&] { sax::fail_application(true); }, "Notes cannot be reached."},
      {[&] { platform::stand_in::set_front(std::nullopt); }, "There is no app in front."},
  };
  for (const auto& c : cases) {
    c.setup();
    auto a = call("mac_window_place");
    ASSERT_FALSE(a.ok()) << c.error;
    EXPECT_EQ(a.error(), c.error);
  }
  // There is no front app at this point, but a named app is looked up in the workspace and doesn't
  // need one.
  auto a = call("mac_window_place", {{"name", "Safari"}});
  EXPECT_EQ(a.ok() ? "" : a.error(), "Safari is not open.");
}

TEST_F(Windows, PlaceWaitsTwoSecondsForTheDisplays) {
  add("Notes", {10, 20, 800, 600});
  // The main queue runs only while the test drains it: the job waits, and
  // the answer comes without the queue.
  auto pending = start_call("mac_window_place");
  // The clock may move only once the call is waiting; moved earlier, the time would pass before
  // the wait began.
  ASSERT_TRUE(waiting());
  clock->advance(std::chrono::milliseconds(1999));
  // These 20 ms are real time, as are the 20 s below, which only bound a slow machine. The limit
  // itself runs on the test's clock: 1,999 ms is not enough and one more completes it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto a = finish("mac_window_place", std::move(pending));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "The displays did not answer.");
}

TEST_F(Windows, MoveSetsPositionSizePosition) {
  const auto notes = add("Notes", {10, 20, 800, 600});
  std::vector<std::string> sets;
  for (const char* attr : {"AXPosition", "AXSize"}) {
    // The handler takes the place of the normal store, so it has to write the value itself for the
    // frame to be read back at the end.
    sax::on_set(notes.window, attr, [&sets, w = notes.window, name = std::string(attr)](const sax::Value& v) {
      sets.push_back(name);
      sax::set(w, name, v);
      return ax::Error::Success;
    });
  }
  // A frame may be an object with named fields, where unknown ones are ignored, or an array of
  // four numbers as in the tests below.
  auto a = move(nullptr, {{"x", -300.5}, {"y", 40}, {"width", 640}, {"height", 480}, {"extra", "ignored"}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value().json, "Moved Notes.");
  // The position is set on both sides of the size, so the window ends up where it was asked to be
  // even if resizing shifts it.
  EXPECT_EQ(sets, (std::vector<std::string>{"AXPosition", "AXSize", "AXPosition"}));
  EXPECT_EQ(answer("mac_window_place")["frame"].dump(), R"({"x":-300.5,"y":40.0,"width":640.0,"height":480.0})");
}

TEST_F(Windows, MoveOutcomes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The frame is judged before the app is looked up: the row with both a height of 99 and an
  // unknown name reports the frame. One accepted attribute is enough for success, so a window that
  // takes only the size counts as moved.
  struct Case {
    std::string label;
    tk::Json name, frame;
    std::function<void(const Win&)> setup;
    std::string answer;  // "ok: ..." or the error
    // Whether the window's width changed, which shows that a refused move left it alone.
    bool touched;
  } cases[] = {
      {"plain", nullptr, {0, 0, 100, 100}, {}, "ok: Moved Notes.", true},
      {"99 wide", nullptr, {0, 0, 99, 500}, {}, "That is not somewhere a window can go.", false},
      {"99 high, unknown app", "Nope", {0, 0, 500, 99}, {}, "That is not somewhere a window can go.", false},
      {"infinite x", nullptr, {inf, 0, 500, 500}, {}, "That is not somewhere a window can go.", false},
      {"not open", "Nope", {0, 0, 500, 500}, {}, "Nope is not open.", false},
      {"full screen",
       "notes",
       {0, 0, 500, 500},
       [](const Win& w) { sax::set(w.window, "AXFullScreen", ax::Boolean{true}); },
       "Notes is in full screen; it has to leave full screen first.",
       false},
      {"only the size",
       nullptr,
       {0, 0, 500, 500},
       [](const Win& w) { sax::refuse_set(w.window, "AXPosition"); },
       "ok: Moved Notes.",
       true},
      {"nothing",
       nullptr,
       {0, 0, 500, 500},
       [](const Win& w) {
         sax::refuse_set(w.window, "AXPosition");
         sax::refuse_set(w.window, "AXSize");
       },
       "Notes would not let its window move.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Wipes the elements and refusals of the previous row. The clock has to be handed over again
    // after it, and the emptied list lets the new Notes become the front app.
    sax::reset();
    sax::use_clock(clock);
    apps.clear();
    const auto w = add("Notes", {1, 2, 300, 300});
    // Most rows have no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(w);
    auto a = move(c.name, c.frame);
    EXPECT_EQ(a.ok() ? "ok: " + a.value().json.get<std::string>() : a.error(), c.answer);
    const auto size = sax::get(w.window, "AXSize");
    ASSERT_TRUE(size.has_value());
    // Windows start 300 wide and no row asks for 300, so a width of 300 means the size was never
    // set.
    EXPECT_EQ(std::get<ax::Size>(*size).width != 300, c.touched);
  }
}

TEST_F(Windows, MoveRestoresAMinimisedWindowAndAHiddenAppIsFound) {
  const auto w = add("Notes", {1, 2, 300, 300}, {.hidden = true});
  sax::set(w.window, "AXMinimized", ax::Boolean{true});
  // Hidden and minimised windows stay out of the layout, but a move by name still finds the app.
  EXPECT_EQ(answer("mac_window_layout").size(), 0u);
  EXPECT_EQ(answer("mac_move_window", {{"name", "NOTES"}, {"frame", {0, 0, 400, 400}}}), "Moved Notes.");
  // Moving has to bring the window back from the Dock, not just change its frame there.
  EXPECT_EQ(std::get<ax::Boolean>(*sax::get(w.window, "AXMinimized")).value, false);
}

TEST_F(Windows, AFrontAppWithoutANameIsTheApp) {
  add("X", {1, 2, 300, 300});
  // add() always sets a name, so it is removed afterwards and the workspace set again.
  apps[0].name.reset();
  platform::stand_in::set_workspace(apps);
  // A name of only spaces counts as no name and means the front app, which is then called "The
  // app".
  EXPECT_EQ(answer("mac_move_window", {{"name", "  "}, {"frame", {0, 0, 400, 400}}}), "Moved The app.");
  EXPECT_EQ(answer("mac_window_place")["app"], "The app");
}

TEST_F(Windows, BadFramesAreRefusedByTheDispatcher) {
  add("Notes", {1, 2, 300, 300});
  // These fail while the arguments are being decoded, before any window is touched. An array needs
  // exactly four elements, an object needs all four fields, and of several wrong values the first
  // is named.
  struct Case {
    tk::Json frame;
    std::string error;
  } cases[] = {
      {{1, 2, 3},
       "invalid args `frame` for command `mac_move_window`: invalid length 3, expected struct Rect with 4 elements"},
      {{{"x", 1}, {"y", 2}, {"width", 300}},
       "invalid args `frame` for command `mac_move_window`: missing field `height`"},
      {{"a", "b", "c", "d"},
       "invalid args `frame` for command `mac_move_window`: invalid type: string \"a\", expected f64"},
  };
  for (const auto& c : cases) {
    auto a = move(nullptr, c.frame);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
  }
}

}  // namespace
