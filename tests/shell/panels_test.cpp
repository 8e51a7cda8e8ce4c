// The pet and entry panels, the panel recipe they share with the notch, and
// whether the panels appear in captures.
#include <gtest/gtest.h>

#include <thread>

#include "panel_support.h"
#include "platform/linux/stand_in/screens.h"
#include "shell/entry.h"
#include "shell/notch.h"
#include "shell/panel.h"
#include "shell/pet.h"
#include "shell/tray.h"

using panel_support::screen;
using panel_support::sent;
using testing_support::call;
using tk::Json;

namespace {

// A 1440 × 900 main screen with a 25-point menu bar: its visible frame is
// 1440 × 875.
platform::Screen desk() { return screen(0, 0, 1440, 900, 25); }

// Each test makes the panels it needs itself, so a test can also look at an app where a given
// panel does not exist yet.
class PanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screens are set through a free function and not on the app, so they are set again for
    // each test. Otherwise the test that takes the main screen away could leave its setting to the
    // next one.
    platform::stand_in::set_screens({desk()});
    // The pointer watcher's clock never moves.
    h_ = panel_support::app_before_panels(clock_);
  }
  void TearDown() override { h_ = {}; }

  // Gives a snapshot and reads it without a check. The window must exist, and a test has to ask
  // again after each call that may change it.
  tk::WindowInfo window(const std::string& label) { return *h_.app->window(label); }
  // Calls the command as the page in the main window would; the label and the page address are the
  // caller's.
  tk::Answer entry_show(const Json& payload) {
    return call(*h_.app, "entry_show", payload, "main", testing_support::kMainPage);
  }

  // Declared before the app, which is built with it, so the clock is also destroyed after the app.
  std::shared_ptr<velk::ManualClock> clock_ = std::make_shared<velk::ManualClock>();
  testing_support::HeadlessApp h_;
};

}  // namespace

// Only creation is tested here: nothing is shown or hidden by a command, so the values below are
// what the three create functions leave behind.
TEST_F(PanelsTest, EachPanelIsMadeByTheRecipeWithItsOwnClassAndLevel) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  ASSERT_TRUE(pet::create(*h_.app).ok());
  ASSERT_TRUE(entry::create(*h_.app).ok());
  struct Case {
    const char* label;
    const char* url;
    const char* title;
    double width, height;
    bool first_click;
    const char* panel_class;
    int level;
  } cases[] = {
      {"notch", "velk://localhost/notch.html", "Velk", 680, 460, true, "VelkOSFloatingPanel", 27},
      {"pet", "velk://localhost/pet.html", "Velk", 128, 128, true, "VelkOSFloatingPanel", 3},
      {"entry", "velk://localhost/entry.html", "Type to Velk", 620, 124, false, "VelkOSKeyPanel", 27},
  };
  for (const auto& c : cases) {
    const auto w = window(c.label);
    EXPECT_EQ(w.config.url, c.url) << c.label;
    EXPECT_EQ(w.config.title, c.title) << c.label;
    EXPECT_EQ(w.config.width, c.width) << c.label;
    EXPECT_EQ(w.config.height, c.height) << c.label;
    EXPECT_EQ(w.config.accepts_first_mouse, c.first_click) << c.label;
    // One flag that is true fails the whole line, and the message names the panel but not the
    // flag.
    EXPECT_FALSE(w.config.visible || w.config.focused || w.config.decorations || w.config.resizable ||
                 w.config.minimizable || w.config.maximizable || w.config.shadow)
        << c.label;
    EXPECT_TRUE(w.config.transparent) << c.label;
    EXPECT_EQ(w.panel_class, c.panel_class) << c.label;
    EXPECT_EQ(w.level, c.level) << c.label;
    EXPECT_FALSE(w.in_captures) << c.label << " starts out of captures";
  }
  // The notch is the one panel that is on screen straight after its creation; the pet and the
  // entry panel wait for their commands.
  EXPECT_TRUE(window("notch").visible);
  EXPECT_FALSE(window("pet").visible);
  EXPECT_FALSE(window("entry").visible);

  // Each class registered once, by the first panel that needed it.
  const auto classes = h_.backend->panel_classes();
  // Three panels but two classes: the notch registers the floating one, the pet finds it there,
  // and the entry panel adds the key one. The list is in order of registration, so the indexes
  // below rest on the order of the create calls above.
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].name, "VelkOSFloatingPanel");
  EXPECT_FALSE(classes[0].can_become_key || classes[0].can_become_main);
  EXPECT_EQ(classes[1].name, "VelkOSKeyPanel");
  // Of the two classes only this one can take the keyboard, which the entry panel needs for
  // typing.
  EXPECT_TRUE(classes[1].can_become_key);
  EXPECT_FALSE(classes[1].can_become_main);
}

TEST_F(PanelsTest, ThePetSitsInTheBottomRightCornerOfTheVisibleFrame) {
  ASSERT_TRUE(pet::create(*h_.app).ok());
  const auto w = window("pet");
  // 28 points in from the right and up from the bottom of the visible frame
  // (which ends at 900): (1284, 28) counted from the bottom-left.
  EXPECT_EQ(w.x, 1284);
  // The window's y is counted from the top, so the 28 points from the bottom become 900 - 28 - 128
  // = 744. The menu bar takes its 25 points at the top and does not enter into it.
  EXPECT_EQ(w.y, 900 - 28 - 128);
  EXPECT_EQ(w.width, 128);
  EXPECT_EQ(w.height, 128);
  EXPECT_FALSE(w.visible);

  // A new app, because the first one already has its pet. The main screen goes away after the app
  // is built and before the pet is made, so it is creation that has to cope without one.
  h_ = panel_support::app_before_panels(clock_);
  platform::stand_in::set_main_screen(std::nullopt);
  ASSERT_TRUE(pet::create(*h_.app).ok());
  EXPECT_EQ(window("pet").x, 0) << "without a main screen the frame stays as made";
  EXPECT_EQ(window("pet").y, 0);
}

TEST_F(PanelsTest, PetVisibilityFollowsTheCallAndTheTrayMarkFollowsToo) {
  ASSERT_TRUE(tray::install_tray(*h_.app).ok());
  // The tray must be installed first, since that is what puts this state into the app. The item is
  // kept, so later reads of the mark see each change.
  auto mark = h_.app->state<tray::TrayPet>()->item;
  // The mark follows the wish even while there is no panel to show, and the command still answers
  // ok.
  ASSERT_TRUE(call(*h_.app, "pet_set_visible", Json{{"visible", true}}).ok()) << "no pet panel yet";
  EXPECT_TRUE(mark->checked());
  EXPECT_FALSE(h_.app->has_window("pet"));

  ASSERT_TRUE(pet::create(*h_.app).ok());
  auto shown = call(*h_.app, "pet_set_visible", Json{{"visible", true}});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.value().json, Json(nullptr));
  EXPECT_TRUE(window("pet").visible);
  EXPECT_FALSE(window("pet").focused) << "the pet never takes the keyboard";
  EXPECT_FALSE(h_.app->activated());
  EXPECT_TRUE(mark->checked());

  ASSERT_TRUE(call(*h_.app, "pet_set_visible", Json{{"visible", false}}).ok());
  EXPECT_FALSE(window("pet").visible);
  EXPECT_FALSE(mark->checked());

  // An argument of the wrong type fails the call before it changes anything: the mark stays off,
  // as the call before left it.
  auto wrong = call(*h_.app, "pet_set_visible", Json{{"visible", "yes"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(mark->checked());
}

// The last three payloads show that a mode is matched exactly. Another case, an unknown word or an
// empty string gives the plain "type" mode, as do a mode that is absent and one that is null, and
// none of them is an error.
TEST_F(PanelsTest, EntryModesSettleTheHeightUnderTheMenuBar) {
  ASSERT_TRUE(entry::create(*h_.app).ok());
  struct Case {
    Json payload;
    const char* mode;
    double height;
  } cases[] = {
      {Json::object(), "type", 124},
      {Json{{"mode", nullptr}}, "type", 124},
      {Json{{"mode", "feedback"}}, "feedback", 268},
      {Json{{"mode", "clips"}}, "clips", 452},
      {Json{{"mode", "reply"}}, "reply", 300},
      {Json{{"mode", "Feedback"}}, "type", 124},
      {Json{{"mode", "search"}}, "type", 124},
      {Json{{"mode", ""}}, "type", 124},
  };
  for (const auto& c : cases) {
    h_.backend->clear_sent();
    // Each case starts from a hidden panel, so the visible check below cannot pass on what the
    // last case left.
    ASSERT_TRUE(call(*h_.app, "entry_hide").ok());
    auto r = entry_show(c.payload);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, Json(nullptr));
    const auto w = window("entry");
    // Centred across the screen, the top edge 6 points under the visible
    // frame's top (25), so a taller mode reaches further down.
    EXPECT_EQ(w.x, (1440 - 620) / 2.0) << c.payload.dump();
    // The same y for each height: "clips" runs from 31 to 483, "type" from 31 to 155.
    EXPECT_EQ(w.y, 25 + 6) << c.payload.dump();
    EXPECT_EQ(w.width, 620);
    EXPECT_EQ(w.height, c.height) << c.payload.dump();
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused) << "typing goes to the entry page";
    EXPECT_FALSE(h_.app->activated()) << "the person's app stays active";
    // The payload is JSON text, so the mode arrives with its quotes. Exactly one event per show,
    // sent to the entry page.
    EXPECT_EQ(sent(*h_.backend, "velkos://entry", "entry"),
              std::vector<std::string>{"\"" + std::string(c.mode) + "\""});
  }
}

TEST_F(PanelsTest, EntryShowAndHideWithoutThePanelOrTwice) {
  ASSERT_TRUE(entry_show(Json{{"mode", "clips"}}).ok());
  EXPECT_TRUE(sent(*h_.backend, "velkos://entry").empty()) << "no panel: no event";
  ASSERT_TRUE(call(*h_.app, "entry_hide").ok());

  ASSERT_TRUE(entry::create(*h_.app).ok());
  ASSERT_TRUE(call(*h_.app, "entry_hide").ok());
  EXPECT_FALSE(window("entry").visible) << "hiding a hidden panel changes nothing";
  ASSERT_TRUE(entry_show(Json{{"mode", "type"}}).ok());
  // Shown again with no hide in between: the panel grows from 124 to 452 with its top edge still
  // at 31, and the page hears the second mode too.
  ASSERT_TRUE(entry_show(Json{{"mode", "clips"}}).ok());
  EXPECT_EQ(window("entry").y, 31);
  EXPECT_EQ(window("entry").height, 452);
  EXPECT_EQ(sent(*h_.backend, "velkos://entry"), (std::vector<std::string>{"\"type\"", "\"clips\""}));
  ASSERT_TRUE(call(*h_.app, "entry_hide").ok());
  EXPECT_FALSE(window("entry").visible);
  EXPECT_EQ(sent(*h_.backend, "velkos://entry").size(), 2u) << "hiding sends nothing";

  // A panel the toolkit cannot place is neither shown nor told.
  h_.backend->fail_next("set_frame", "gone");
  // The command still answers ok when the frame cannot be set. The panel stays hidden, and the
  // count of events stays at the two sent before.
  ASSERT_TRUE(entry_show(Json{{"mode", "reply"}}).ok());
  EXPECT_FALSE(window("entry").visible);
  EXPECT_EQ(sent(*h_.backend, "velkos://entry").size(), 2u);
}

TEST_F(PanelsTest, CapturesTouchOnlyTheThreePanels) {
  ASSERT_TRUE(notch::create(*h_.app).ok());
  ASSERT_TRUE(entry::create(*h_.app).ok());  // the pet failed to be made
  for (bool shown : {true, false, true}) {
    auto r = call(*h_.app, "mac_show_in_captures", Json{{"shown", shown}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().json, Json(nullptr));
    EXPECT_EQ(window("notch").in_captures, shown);
    EXPECT_EQ(window("entry").in_captures, shown);
    EXPECT_TRUE(window("main").in_captures) << "the main window is in captures either way";
  }
  std::vector<std::string> calls;
  for (const auto& c : h_.backend->panel_calls())
    if (c.starts_with("set_in_captures")) calls.push_back(c);
  // Two panels that exist times three calls. The pet adds none, and its absence does not keep the
  // others from being changed.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_in_captures main"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_in_captures pet"), 0);
}

TEST_F(PanelsTest, PanelWorkOffTheMainThreadIsSkipped) {
  ASSERT_TRUE(pet::create(*h_.app).ok());
  ASSERT_TRUE(entry::create(*h_.app).ok());
  // Counted after both panels are made, so the calls of their creation do not blur the comparison.
  const auto calls = h_.backend->panel_calls().size();
  std::thread([&] {
    pet::set_visible(*h_.app, true);
    panel::show_in_captures(*h_.app, true);
    entry::show(*h_.app, std::string("clips"));
    entry::hide(*h_.app);
    // It answers ok although it does nothing. The level 5 and the key class are not the pet's own,
    // so work that did run would show in the level checked below.
    EXPECT_TRUE(panel::make_panel(*h_.app, "pet", 5, panel::kKeyPanel).ok());
  }).join();
  // Work that had been put off to the main thread, and not dropped, would run here and raise the
  // count. The thread is joined by now, so nothing is still on its way.
  h_.app->drain_main_queue();
  EXPECT_EQ(h_.backend->panel_calls().size(), calls);
  EXPECT_FALSE(window("pet").visible);
  EXPECT_FALSE(window("entry").visible);
  EXPECT_EQ(window("pet").level, pet::kLevel);
  // The entry page still hears the mode.
  EXPECT_EQ(sent(*h_.backend, "velkos://entry"), std::vector<std::string>{"\"clips\""});
}
