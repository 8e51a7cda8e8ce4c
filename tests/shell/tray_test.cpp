/*
 * Drives the tray menu of a headless app and checks its rows, the events its clicks send and what
 * the tray_set commands change. The fixture installs the tray on an app with one window, "main"; a
 * test then calls menu_event() or a command and reads the outcome through rows(), item() or
 * take_sent(). rows() shows what is in the menu now, while item() looks in the app's states, so an
 * item can be examined while its row is out. Sent events pile up in the backend until take_sent()
 * clears them.
 */
#include <gtest/gtest.h>

#include "shell/tray.h"
#include "support.h"

using testing_support::make_app;
using testing_support::window;
using tk::MenuItem;

namespace {

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = make_app({window("main")});
    ASSERT_TRUE(tray::install_tray(*h_.app).ok());
    menu_ = h_.app->tray()->menu;
  }

  // Writes separators as "---", so one comparison covers the order of the rows and their grouping.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& item : menu_->items())
      out.push_back(item->kind() == MenuItem::Kind::Separator ? "---" : item->id());
    return out;
  }
  // Searches the stored items, not the menu: this finds "update" before its row goes in. The
  // status item has a state of its own. An unknown id gives null, and the tests dereference the
  // result, so pass an id that exists.
  std::shared_ptr<MenuItem> item(const std::string& id) const {
    auto items = h_.app->state<tray::TrayItems>();
    for (const auto* list : {&items->plain, &items->checks})
      for (const auto& [key, it] : *list)
        if (key == id) return it;
    return id == "status" ? h_.app->state<tray::TrayStatus>()->item : nullptr;
  }
  std::vector<tk::HeadlessBackend::Sent> take_sent() {
    // A copy, which has to outlive the clear_sent() below.
    auto sent = h_.backend->sent();
    h_.backend->clear_sent();
    return sent;
  }

  testing_support::HeadlessApp h_;
  std::shared_ptr<tk::Menu> menu_;
};

}  // namespace

TEST_F(TrayTest, BuiltWithEighteenRowsAndNoUpdateItem) {
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"status", "---", "talk", "type", "look", "grab", "---", "focus", "quiet", "pause",
                                      "pet", "---", "open", "settings", "shortcuts", "feedback", "---", "quit"}));
  const auto* config = h_.app->tray();
  EXPECT_EQ(config->id, "main");
  EXPECT_EQ(config->tooltip, "Velk");
  EXPECT_TRUE(config->icon_as_template);
  EXPECT_EQ(config->icon_png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(item("status")->enabled());
  EXPECT_EQ(item("status")->text(), "Velk is starting…");
  EXPECT_EQ(item("look")->text(), "Ask Velk About Part of the Screen (⌃⌘L)");
  for (const char* check : {"focus", "quiet", "pause", "pet"}) {
    EXPECT_EQ(item(check)->kind(), MenuItem::Kind::Check);
    EXPECT_FALSE(item(check)->checked());
  }
  // Has no row in the list above, yet the item already exists with its text.
  EXPECT_EQ(item("update")->text(), "Update ready, restart");
}

TEST_F(TrayTest, ClicksAreRoutedToTheMainPage) {
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, std::string>> sent;  // event, payload
  } cases[] = {
      {"talk", {{"velkos://tray", "\"talk\""}}},
      {"type", {{"velkos://tray", "\"type\""}}},
      {"look", {{"velkos://tray", "\"look\""}}},
      {"grab", {{"velkos://tray", "\"grab\""}}},
      {"feedback", {{"velkos://tray", "\"feedback\""}}},
      {"focus", {{"velkos://tray", "\"focus\""}}},
      {"pet", {{"velkos://tray", "\"pet\""}}},
      {"open", {{"velkos://navigate", "\"/\""}}},
      {"settings", {{"velkos://navigate", "\"/settings\""}}},
      {"shortcuts", {{"velkos://navigate", "\"/shortcuts\""}}},
      {"update", {{"velkos://update", "\"restart\""}}},
      {"nonsense", {}},
  };
  // Payloads are JSON texts, hence the quotes inside the strings. Since take_sent() empties the
  // list each round, a case sees its own events alone, and "nonsense" has to leave none.
  for (const auto& c : cases) {
    h_.app->menu_event(c.id);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : take_sent()) {
      EXPECT_EQ(s.label, "main");
      got.emplace_back(s.event, s.payload);
    }
    EXPECT_EQ(got, c.sent) << c.id;
  }
}

TEST_F(TrayTest, PlacesOpenTheMainWindowFirst) {
  // Has to be hidden before the click, or the visible window afterwards would prove nothing.
  ASSERT_FALSE(h_.app->window("main")->visible);
  h_.app->menu_event("settings");
  EXPECT_TRUE(h_.app->window("main")->visible);
  EXPECT_TRUE(h_.app->activated());
}

TEST_F(TrayTest, StatusLineClicksOnlyWhenActionable) {
  // At the start the line is disabled, so even an event that names it must send nothing.
  h_.app->menu_event("status");
  EXPECT_TRUE(take_sent().empty());
  tray::tray_set_status(*h_.app, "Finish setting up Velk", true);
  EXPECT_EQ(item("status")->text(), "Finish setting up Velk");
  h_.app->menu_event("status");
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "velkos://navigate");
  EXPECT_EQ(sent[0].payload, "\"/onboarding\"");
  tray::tray_set_status(*h_.app, "Velk is ready", false);
  EXPECT_FALSE(item("status")->enabled());
}

TEST_F(TrayTest, CheckMarksFlipOnClickAndFollowTheCommands) {
  h_.app->menu_event("quiet");
  EXPECT_TRUE(item("quiet")->checked());
  tray::tray_set_quiet(*h_.app, false);
  EXPECT_FALSE(item("quiet")->checked());
  tray::tray_set_paused(*h_.app, true);
  tray::tray_set_focus(*h_.app, true);
  EXPECT_TRUE(item("pause")->checked());
  EXPECT_TRUE(item("focus")->checked());
  // Nothing touched this one: it shows that the marks do not move together.
  EXPECT_FALSE(item("pet")->checked());
}

TEST_F(TrayTest, LabelsChangeOnlyKnownItems) {
  tray::tray_set_labels(*h_.app, {});
  EXPECT_EQ(item("talk")->text(), "Talk to Velk");
  // The status line's text comes from tray_set_status(), so a label for it is passed over.
  tray::tray_set_labels(*h_.app, {{"status", "Bonjour"}});
  EXPECT_EQ(item("status")->text(), "Velk is starting…");
  tray::tray_set_labels(*h_.app, {{"talk", "Parler à Velk"}, {"pet", "Velk sur le bureau"}, {"update", "Redémarrer"}});
  EXPECT_EQ(item("talk")->text(), "Parler à Velk");
  EXPECT_EQ(item("pet")->text(), "Velk sur le bureau");
  EXPECT_EQ(item("update")->text(), "Redémarrer");  // changed while out of the menu
  EXPECT_EQ(item("type")->text(), "Type to Velk (⌥⇧Space)");
}

TEST_F(TrayTest, UpdateItemGoesInOnceUnderTheStatusLine) {
  tray::tray_set_update(*h_.app, false);
  EXPECT_EQ(rows().size(), 18u);
  tray::tray_set_update(*h_.app, true);
  // Asking twice must not add a second row: 18 + 1 gives 19, not 20.
  tray::tray_set_update(*h_.app, true);
  auto r = rows();
  ASSERT_EQ(r.size(), 19u);
  EXPECT_EQ(r[0], "status");
  EXPECT_EQ(r[1], "update");
  EXPECT_EQ(r[2], "---");
  tray::tray_set_update(*h_.app, false);
  EXPECT_EQ(rows().size(), 18u);
}

// Without install_tray() there is no tray state to change, so the commands have to return quietly
// and must not make a tray on the way.
TEST(TrayWithoutStates, CommandsDoNothing) {
  auto h = make_app();
  tray::tray_set_update(*h.app, true);
  tray::tray_set_status(*h.app, "x", true);
  tray::tray_set_labels(*h.app, {{"talk", "x"}});
  tray::tray_set_quiet(*h.app, true);
  EXPECT_EQ(h.app->tray(), nullptr);
}
