// The notch panel: where it goes, what the page is told, and when it takes
// the pointer.
#include <gtest/gtest.h>

#include <thread>

#include "panel_support.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/permissions.h"
#include "shell/notch.h"
#include "shell/states.h"

using namespace std::chrono_literals;
using notch::NotchGeometry;
using notch::Rect;
using panel_support::notched;
using panel_support::screen;
using panel_support::sent;
using testing_support::call;
using tk::Json;

namespace {

// A 14-inch built-in screen: a 184-point notch, 32 points deep, in a
// 37-point menu bar.
platform::Screen built_in() { return notched(0, 0, 1512, 982, 32, 664, 664); }

// Counts exact matches of the whole entry, operation and window name together, so "set_frame
// notch" leaves out the same operation on another window. The cast gives an int that compares
// directly with the int literals in the expectations.
int count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace

// The notch is what the two strips leave: 1512 - 664 - 664 = 184. The panel is centred on it, so x
// is 664 + 92 - 340 = 416. With the notch far left, 100 + 92 - 340 = -148 is held at 0; far right,
// 980 is held at 1512 - 680 = 832. Without a usable notch the panel is centred on the screen, as
// in 1512 + (1920 - 680) / 2 = 2132.
TEST(NotchGeometry, MeasuresScreensWithAndWithoutANotch) {
  auto no_strip_above = screen(0, 0, 1440, 900, 0);
  // The menu bar height is the gap between the top of the screen and the top of its visible frame.
  // Here that gap would be -10, and the row using this screen expects 0 instead.
  no_strip_above.visible_y = -10;  // a visible frame reported above the screen
  struct Case {
    const char* what;
    platform::Screen screen;
    // Without a notch the width is still 184, and the height follows the menu bar up to 32: a
    // 24-point bar gives 24, a 40-point bar gives 32, and a hidden bar also gives 32. The panel
    // shrinks to fit a screen narrower than 680 or lower than 460.
    NotchGeometry geometry;  // notch width, height, menu bar, panel width, height, has notch
    // In the coordinates shared by all screens, so a screen at (1512, -200) gives a frame whose y
    // is -200.
    Rect frame;
  } cases[] = {
      {"notch in the middle", built_in(), {184, 32, 37, 680, 460, true}, {416, 0, 680, 460}},
      {"notch far left: held at the left edge",
       notched(0, 0, 1512, 982, 32, 100, 1228),
       {184, 32, 37, 680, 460, true},
       {0, 0, 680, 460}},
      {"notch far right: held at the right edge",
       notched(0, 0, 1512, 982, 32, 1228, 100),
       {184, 32, 37, 680, 460, true},
       {832, 0, 680, 460}},
      {"24-point menu bar on a screen up and to the right",
       screen(1512, -200, 1920, 1080, 24),
       {184, 24, 24, 680, 460, false},
       {2132, -200, 680, 460}},
      {"40-point strip", screen(0, 0, 1440, 900, 40), {184, 32, 40, 680, 460, false}, {380, 0, 680, 460}},
      {"menu bar hidden", screen(0, 0, 1440, 900, 0), {184, 32, 0, 680, 460, false}, {380, 0, 680, 460}},
      {"strip that would be negative", no_strip_above, {184, 32, 0, 680, 460, false}, {380, 0, 680, 460}},
      {"safe-area inset without a left strip",
       notched(0, 0, 1512, 982, 32, 0, 600),
       {184, 32, 37, 680, 460, false},
       {416, 0, 680, 460}},
      {"strips wider than the screen",
       notched(0, 0, 1512, 982, 32, 800, 800),
       {184, 32, 37, 680, 460, false},
       {416, 0, 680, 460}},
      {"600 points wide", screen(0, 0, 600, 900, 24), {184, 24, 24, 600, 460, false}, {0, 0, 600, 460}},
      {"400 points high", screen(0, 0, 1440, 400, 24), {184, 24, 24, 680, 400, false}, {380, 0, 680, 400}},
  };
  for (const auto& c : cases) {
    const auto p = notch::measure(c.screen);
    EXPECT_EQ(p.geometry, c.geometry) << c.what << ": " << tk::to_text(tk::Json(p.geometry));
    EXPECT_EQ(p.frame, c.frame) << c.what << ": " << p.frame.x << ", " << p.frame.y;
  }
  // Compares the serialized text, which pins the key names, their order and the number format,
  // none of which the struct comparison above covers.
  EXPECT_EQ(tk::to_text(tk::Json(notch::measure(built_in()).geometry)),
            R"({"hasNotch":true,"notchWidth":184.0,"notchHeight":32.0,"menuBarHeight":37.0,"panelWidth":680.0,)"
            R"("panelHeight":460.0})");
}

// A point on a shared edge must belong to exactly one screen. A vertical edge goes to the screen
// on its right, and a horizontal edge to the screen above it, so (1512, 500) is B's and (100, 0)
// is C's. When no screen holds the point, the main screen is taken, then the first in the list,
// then none.
TEST(NotchGeometry, TakesTheScreenThatHoldsThePointer) {
  auto a = screen(0, 0, 1512, 982, 37);
  a.name = "A";
  auto b = screen(1512, 0, 1920, 1080, 24);  // to the right of A
  b.name = "B";
  auto c = screen(0, -1080, 1920, 1080, 24);  // above A
  c.name = "C";
  const std::vector<platform::Screen> all{a, b, c};
  struct Case {
    const char* what;
    std::vector<platform::Screen> screens;
    std::optional<platform::Screen> main;
    platform::Point pointer;
    const char* expected;  // null: none
  } cases[] = {
      {"inside the second", all, a, {2000, 500}, "B"},
      {"on the edge A and B share: B's left edge", all, a, {1512, 500}, "B"},
      {"just left of it", all, a, {1511.5, 500}, "A"},
      {"on the edge A and C share: C's bottom edge", all, a, {100, 0}, "C"},
      {"just below it", all, a, {100, 0.5}, "A"},
      {"A's own bottom edge", all, a, {100, 982}, "A"},
      {"off every screen: the main one", all, b, {-5000, 5000}, "B"},
      {"off every screen, no main: the first", all, std::nullopt, {-5000, 5000}, "A"},
      {"no screens, a main one", {}, c, {0, 0}, "C"},
      {"no screens at all", {}, std::nullopt, {0, 0}, nullptr},
  };
  for (const auto& t : cases) {
    const auto got = notch::screen_for(t.screens, t.main, t.pointer);
    if (!t.expected) {
      EXPECT_FALSE(got) << t.what;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << t.what;
      EXPECT_EQ(got->name, t.expected) << t.what;
    }
  }
}

// The pointer is given in screen coordinates and the area in panel coordinates, so the frame's
// origin is subtracted first: (800, 32) becomes (300, 32), which is exactly 100 + 200 and 0 + 32.
// All four edges count as inside, unlike the screen edges, where a shared edge goes to one side.
TEST(NotchGeometry, PointerOverTheAreaCountsItsEdges) {
  // A panel at (500, 0), 680 × 460; the page's area 200 × 32 at (100, 0).
  const Rect frame{500, 0, 680, 460}, area{100, 0, 200, 32};
  struct Case {
    platform::Point pointer;
    bool over;
  } cases[] = {
      {{600, 0}, true},   // panel point (100, 0): the top-left corner
      {{599, 0}, false},  // one point to the left
      {{800, 32}, true},  // the bottom-right corner
      {{800.5, 32}, false}, {{700, 32.5}, false}, {{700, -0.5}, false}, {{700, 16}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notch::over(frame, area, c.pointer), c.over) << c.pointer.x << ", " << c.pointer.y;
}

// Width and height must be positive and every number finite, while the origin may be negative,
// since an area can start outside the panel. A refused rectangle becomes no area at all and is not
// trimmed to fit.
TEST(NotchGeometry, OnlyAUsableRectangleIsAnArea) {
  // NaN compares false with everything, so a plain "width <= 0" test would let it through. That is
  // why it gets a row of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<Rect> value;
    std::optional<Rect> area;
  } cases[] = {
      {"a rectangle", Rect{100, 0, 200, 32}, Rect{100, 0, 200, 32}},
      {"left of and above the panel", Rect{-20, -5, 40, 10}, Rect{-20, -5, 40, 10}},
      {"huge but finite", Rect{1e300, 0, 1e300, 1e300}, Rect{1e300, 0, 1e300, 1e300}},
      {"null", std::nullopt, std::nullopt},
      {"width 0", Rect{0, 0, 0, 32}, std::nullopt},
      {"negative height", Rect{0, 0, 10, -1}, std::nullopt},
      {"not a number", Rect{nan, 0, 10, 10}, std::nullopt},
      {"infinite width", Rect{0, 0, inf, 10}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notch::usable_area(c.value), c.area) << c.what;
}

class NotchPanelTest : public ::testing::Test {
 protected:
  // Also called by hand in the failure test to get a fresh app for each row. The pointer starts at
  // (700, 300), inside the panel's frame but below the 32-point area that the pointer tests use.
  void SetUp() override {
    platform::stand_in::set_screens({built_in()});
    platform::stand_in::set_pointer({700, 300});
    // The watcher thread stays out of the way (its clock never moves); tests
    // run its passes by hand.
    h_ = panel_support::app_before_panels(clock_);
  }
  // Dropping the app here stops its watcher while the fixture's clock still exists. A test that
  // has already emptied h_ simply empties it again.
  void TearDown() override { h_ = {}; }

  std::shared_ptr<shell::NotchState> state() { return h_.app->state<shell::NotchState>(); }
  // One pass of the watcher, and what it asked of the main thread.
  void pass() {
    // The pass runs on the calling thread and queues its change to the panel for the main thread.
    // Until the queue is drained, the window's state is still the old one.
    notch::watch_pointer(*h_.app);
    h_.app->drain_main_queue();
  }
  std::vector<std::string> pointer_events() { return sent(*h_.backend, "velkos://notch-pointer", "notch"); }
  std::vector<std::string> geometry_events() { return sent(*h_.backend, "velkos://notch-geometry", "notch"); }
  // Returns void because the ASSERT macros need it. A failed ASSERT therefore leaves this helper
  // but not the calling test. The null answer is the same for a rectangle that sets an area and
  // for one that clears it.
  void set_area(const Json& rect) {
    auto r = call(*h_.app, "notch_set_interactive", Json{{"rect", rect}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, Json(nullptr));
  }

  // Shared with the app, so a test can release the watcher from its waits by advancing this clock.
  std::shared_ptr<velk::ManualClock> clock_ = std::make_shared<velk::ManualClock>();
  testing_support::HeadlessApp h_;
};

TEST_F(NotchPanelTest, CreatesAPassThroughPanelThenPlacesShowsAndWatchesIt) {
  // The count covers the whole process, so the test compares against this baseline and not against
  // zero.
  const auto observers = platform::stand_in::screen_observers();
  ASSERT_TRUE(notch::create(*h_.app).ok());

  const auto w = h_.app->window("notch");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config.title, "Velk");
  EXPECT_EQ(w->config.url, "velk://localhost/notch.html");
  EXPECT_FALSE(w->config.decorations);
  EXPECT_TRUE(w->config.transparent);
  EXPECT_FALSE(w->config.resizable || w->config.minimizable || w->config.maximizable || w->config.shadow);
  EXPECT_TRUE(w->config.accepts_first_mouse);
  EXPECT_EQ(w->panel_class, "VelkOSFloatingPanel");
  EXPECT_EQ(w->level, 27);
  // The panel starts out letting clicks through although it is visible. Otherwise it would block a
  // 680 × 460 region of the screen before the page has named any area.
  EXPECT_TRUE(w->ignores_pointer);
  EXPECT_FALSE(w->in_captures);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused) << "ordered front without taking the keyboard";
  EXPECT_FALSE(h_.app->activated());
  EXPECT_EQ((Rect{w->x, w->y, w->width, w->height}), (Rect{416, 0, 680, 460}));

  const std::string geometry = tk::to_text(tk::Json(notch::measure(built_in()).geometry));
  EXPECT_EQ(geometry_events(), std::vector<std::string>{geometry});
  auto answer = call(*h_.app, "notch_geometry", Json::object(), "notch", testing_support::kPanelPage);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(tk::to_text(answer.value().json), geometry);
  // The panel is made before it is placed and placed before it is shown.
  const auto calls = h_.backend->panel_calls();
  // Compares just the first five calls, where the order matters. Passing clicks through comes
  // before showing, so the panel never appears while it still takes the pointer.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"register_panel_class VelkOSFloatingPanel", "make_panel notch",
                                      "set_ignores_pointer notch", "set_frame notch", "order_front notch"}));

  EXPECT_EQ(panel_support::threads_named("notch-pointer"), 1);
  EXPECT_EQ(platform::stand_in::screen_observers(), observers + 1);
  // Releases the app in the middle of the test, so the end of the thread and of the screen
  // observer can be checked here.
  h_ = {};
  // Polled, since the thread may take a moment to disappear from the process's list.
  EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("notch-pointer") == 0; }))
      << "the watcher goes with its handle";
  EXPECT_EQ(platform::stand_in::screen_observers(), observers);
}

// Creation stops at the first refused step. A failure in create_window leaves no window, while a
// later one leaves a window that is hidden, unplaced and unwatched. In each case the toolkit's own
// error text comes back unchanged.
TEST_F(NotchPanelTest, AToolkitFailureIsReturnedAndNothingFollowsIt) {
  struct Case {
    const char* operation;
    bool window_left;
  } cases[] = {
      {"create_window", false}, {"register_panel_class", true}, {"make_panel", true}, {"set_ignores_pointer", true}};
  for (const auto& c : cases) {
    // Each row needs an app without a notch window, because the previous row may have left one
    // behind. For the first row this repeats what the framework has already done.
    SetUp();
    const auto observers = platform::stand_in::screen_observers();
    h_.backend->fail_next(c.operation, "no window server");
    auto r = notch::create(*h_.app);
    ASSERT_FALSE(r.ok()) << c.operation;
    EXPECT_EQ(r.error(), "no window server");
    EXPECT_EQ(h_.app->has_window("notch"), c.window_left) << c.operation;
    if (c.window_left) {
      EXPECT_FALSE(h_.app->window("notch")->visible) << c.operation;
    }
    EXPECT_TRUE(geometry_events().empty()) << c.operation;
    EXPECT_EQ(panel_support::threads_named("notch-pointer"), 0) << c.operation;
    EXPECT_EQ(platform::stand_in::screen_observers(), observers) << c.operation;
    auto geometry = call(*h_.app, "notch_geometry");
    ASSERT_TRUE(geometry.ok());
    // The command still succeeds before any placement and answers with a geometry of zeros, so the
    // page has to cope with a panel width of 0.
    EXPECT_EQ(tk::to_text(geometry.value().json),
              R"({"hasNotch":false,"notchWidth":0.0,"notchHeight":0.0,"menuBarHeight":0.0,"panelWidth":0.0,)"
              R"("panelHeight":0.0})")
        << c.operation;
  }
  // A panel left hidden by a refused pointer request can still be presented.
  auto present = call(*h_.app, "notch_present");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present.value().json, tk::Json(notch::measure(built_in()).geometry));
  EXPECT_TRUE(h_.app->window("notch")->visible);
}

TEST_F(NotchPanelTest, PresentFollowsThePointerToItsScreen) {
  auto none = call(*h_.app, "notch_present");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().json, Json(nullptr)) << "no panel, no placement";

  auto second = screen(1512, 0, 1920, 1080, 24);
  platform::stand_in::set_screens({built_in(), second});
  ASSERT_TRUE(notch::create(*h_.app).ok());
  // Moved after creation, so the panel was first placed on the built-in screen and presenting has
  // to move it: x goes from 416 to 1512 + (1920 - 680) / 2 = 2132.
  platform::stand_in::set_pointer({2500, 600});
  auto r = call(*h_.app, "notch_present");
  ASSERT_TRUE(r.ok());
  const auto expected = notch::measure(second);
  EXPECT_EQ(r.value().json, tk::Json(expected.geometry));
  const auto w = h_.app->window("notch");
  EXPECT_EQ((Rect{w->x, w->y, w->width, w->height}), expected.frame);
  EXPECT_EQ(geometry_events().back(), tk::to_text(tk::Json(expected.geometry)));
  EXPECT_EQ(state()->frame, expected.frame);
  // One call from creation and one from presenting.
  EXPECT_EQ(count(h_.backend->panel_calls(), "order_front notch"), 2);
}

TEST_F(NotchPanelTest, ScreenChangesReplaceThePanelAndAlwaysAnnounceIt) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  // Reads the call log again each time, so it can be compared before and after each change.
  auto frame_sets = [&] { return count(h_.backend->panel_calls(), "set_frame notch"); };
  ASSERT_EQ(frame_sets(), 1);

  platform::stand_in::notify_screen_change();  // nothing moved
  EXPECT_EQ(frame_sets(), 1) << "an unchanged frame is not set again";
  EXPECT_EQ(geometry_events().size(), 2u);

  const auto plain = screen(0, 0, 1440, 900, 24);
  platform::stand_in::set_screens({plain});
  EXPECT_EQ(frame_sets(), 2);
  EXPECT_EQ(geometry_events().size(), 3u);
  EXPECT_EQ(notch::geometry(*h_.app), notch::measure(plain).geometry);

  // A notice that arrives on another thread is placed on the main thread.
  std::thread([] { platform::stand_in::notify_screen_change(); }).join();
  // The other thread has already finished, yet the count is still 3: its notice has merely queued
  // the placement.
  EXPECT_EQ(geometry_events().size(), 3u);
  h_.app->drain_main_queue();
  EXPECT_EQ(geometry_events().size(), 4u);
}

TEST_F(NotchPanelTest, APlacementThatCannotHappenChangesNothing) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  const auto before = notch::geometry(*h_.app);
  const auto events = geometry_events().size();

  // Starts out holding a value, so the check below passes only if place really returned nothing.
  std::optional<NotchGeometry> off_main = NotchGeometry{};
  std::thread([&] { off_main = notch::place(*h_.app); }).join();
  EXPECT_FALSE(off_main);

  platform::stand_in::set_screens({});
  // Emptying the screen list is not enough, because the choice of screen falls back to the main
  // one.
  platform::stand_in::set_main_screen(std::nullopt);
  auto r = call(*h_.app, "notch_present");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().json, Json(nullptr));
  EXPECT_EQ(geometry_events().size(), events);
  EXPECT_EQ(notch::geometry(*h_.app), before);
  EXPECT_EQ(state()->frame, notch::measure(built_in()).frame);
  EXPECT_EQ(count(h_.backend->panel_calls(), "order_front notch"), 2) << "brought to the front all the same";

  // A screen the system describes oddly gives a frame the toolkit refuses.
  auto odd = built_in();
  odd.width = std::numeric_limits<double>::quiet_NaN();
  platform::stand_in::set_screens({odd});
  EXPECT_FALSE(notch::place(*h_.app));
  EXPECT_EQ(notch::geometry(*h_.app), before);
}

// With the frame at x 416, the area covers x 516 to 716 and y 0 to 32 on the screen. The first
// step lies outside and sends nothing, as the panel starts in that state. Entering at (516, 0),
// leaving at (716.5, 32) and entering again at (600, 16) give the three events.
TEST_F(NotchPanelTest, ThePanelTakesThePointerOnlyOverTheAreaWithOneEventPerCrossing) {
  ASSERT_TRUE(notch::create(*h_.app).ok());  // frame (416, 0), 680 × 460
  set_area(Json{{"x", 100}, {"y", 0}, {"width", 200}, {"height", 32}});
  struct Step {
    platform::Point pointer;
    bool over;
  } steps[] = {
      {{300, 300}, false},  {{516, 0}, true},    {{600, 10}, true}, {{716, 32}, true},
      {{716.5, 32}, false}, {{900, 400}, false}, {{600, 16}, true},
  };
  for (const auto& s : steps) {
    platform::stand_in::set_pointer(s.pointer);
    pass();
    EXPECT_EQ(h_.app->window("notch")->ignores_pointer, !s.over) << s.pointer.x << ", " << s.pointer.y;
  }
  EXPECT_EQ(pointer_events(), (std::vector<std::string>{"true", "false", "true"}));

  // Resting over the area sends nothing more.
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(pointer_events().size(), 3u);

  // Clearing the area while the pointer is over it lets clicks through again.
  set_area(Json{{"x", 100}, {"y", 0}, {"width", 0}, {"height", 32}});
  EXPECT_FALSE(h_.app->window("notch")->ignores_pointer) << "applied by the watcher, not by the command";
  // The first pass applies the cleared area and the second shows that "false" is not sent twice.
  pass();
  pass();
  EXPECT_TRUE(h_.app->window("notch")->ignores_pointer);
  EXPECT_EQ(pointer_events(), (std::vector<std::string>{"true", "false", "true", "false"}));
}

TEST_F(NotchPanelTest, ClearingPayloadsLeaveNoArea) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  const Json clearing[] = {Json(nullptr), Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}},
                           Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", -3}}};
  for (const auto& rect : clearing) {
    // Sets a real area before each clearing payload. Without it, a payload that did nothing would
    // pass as well, since no area is the starting state.
    set_area(Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
    ASSERT_EQ(state()->interactive, (Rect{1, 2, 3, 4}));
    set_area(rect);
    EXPECT_FALSE(state()->interactive) << rect.dump();
  }
  set_area(Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
  ASSERT_TRUE(call(*h_.app, "notch_set_interactive", Json::object()).ok());
  EXPECT_FALSE(state()->interactive) << "an omitted rectangle clears it too";
}

// The event to the page and the request to the toolkit are tracked apart. A refused request does
// not hold back the event, and the retry on the next pass does not send it again.
TEST_F(NotchPanelTest, ARefusedPassThroughChangeIsAskedForAgain) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  set_area(Json{{"x", 100}, {"y", 0}, {"width", 200}, {"height", 32}});
  platform::stand_in::set_pointer({600, 10});
  // Set after creation, which makes a set_ignores_pointer call of its own and would have used up
  // the failure.
  h_.backend->fail_next("set_ignores_pointer", "busy");
  pass();
  EXPECT_TRUE(h_.app->window("notch")->ignores_pointer) << "refused";
  EXPECT_EQ(pointer_events(), std::vector<std::string>{"true"});
  pass();
  EXPECT_FALSE(h_.app->window("notch")->ignores_pointer) << "asked again on the next pass";

  // Leaving, refused: the panel must not go on swallowing clicks.
  platform::stand_in::set_pointer({300, 300});
  h_.backend->fail_next("set_ignores_pointer", "busy");
  pass();
  EXPECT_FALSE(h_.app->window("notch")->ignores_pointer);
  pass();
  EXPECT_TRUE(h_.app->window("notch")->ignores_pointer);
  EXPECT_EQ(pointer_events(), (std::vector<std::string>{"true", "false"}));
}

TEST_F(NotchPanelTest, TheWatcherThreadFollowsThePointerOnItsOwn) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  set_area(Json{{"x", 100}, {"y", 0}, {"width", 200}, {"height", 32}});
  platform::stand_in::set_pointer({600, 10});
  // Makes sure the thread has reached its first wait before the clock moves. The drain that
  // follows then shows that nothing was done before the first interval had passed.
  ASSERT_TRUE(clock_->await_waits(1)) << "the watcher waits one interval first";
  h_.app->drain_main_queue();
  EXPECT_TRUE(h_.app->window("notch")->ignores_pointer);

  clock_->advance(notch::kPointerEvery);
  ASSERT_TRUE(clock_->await_waits(2)) << "one pass, then the next wait";
  // The watcher's change arrives through the main queue, so the test keeps draining until it takes
  // effect.
  ASSERT_TRUE(panel_support::drain_until(*h_.app, [&] { return !h_.app->window("notch")->ignores_pointer; }));
  // Many more passes while the pointer rests: still one event.
  for (uint64_t waits = 3; waits <= 22; ++waits) {
    clock_->advance(notch::kPointerEvery);
    ASSERT_TRUE(clock_->await_waits(waits));
  }
  // Delivers whatever the last passes queued, so that a surplus event would show up in the count.
  h_.app->drain_main_queue();
  EXPECT_EQ(pointer_events(), std::vector<std::string>{"true"});
}

// The injected failure is used up by the first create_window call, which is the notch's. The later
// windows are then created normally, which shows that installing carries on after one panel fails.
TEST_F(NotchPanelTest, APanelThatCannotBeMadeIsReportedAndTheOthersAreStillMade) {
  h_.backend->fail_next("create_window", "no window server");
  platform::stand_in::set_grants({});
  testing::internal::CaptureStderr();
  shell::install_velk(*h_.app);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searches for the line within the output, since other messages may surround it. The newline in
  // the pattern checks that nothing follows the error text.
  EXPECT_NE(err.find("[notch] could not be created: no window server\n"), std::string::npos) << err;
  EXPECT_FALSE(h_.app->has_window("notch"));
  EXPECT_TRUE(h_.app->has_window("pet"));
  EXPECT_TRUE(h_.app->has_window("entry"));
}
