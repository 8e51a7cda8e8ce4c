/*
 * Builds a made-up accessibility tree of a front app's menu bar, then checks what mac_menu_items
 * lists from it and what mac_press_menu does with it. The fixture fills the tree before each test,
 * and tests add deep, long or slow menus of their own. Results are judged by the returned JSON or
 * message and by the actions recorded on the nodes. Tests about deadlines set their delays first
 * and then let the scene's clock advance by itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "screen/menus.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
using namespace std::chrono_literals;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// Notes in front with a menu bar: the Apple menu, Notes, File, Format.
class Menus : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    bar = sax::add_element(kAppPid, "AXMenuBar");
    sax::set(app, "AXMenuBar", sax::Ref{bar});
    const auto apple = top("Apple");
    item(apple, "About This Mac");
    const auto notes = top("Notes");
    item(notes, "Settings\u2026", "p", 0);
    quit = item(notes, "Quit Notes", "q", 0);
    const auto file = top("File");
    print = item(file, "Print\u2026", "p", 0);
    item(file, "Export", "P", 1);      // with Shift
    add(menu_of[file], "AXMenuItem");  // a separator
    item(file, "Space", " ", 0);
    const auto recent = item(file, "Open Recent");
    item(recent, "Notes.txt");
    disabled = item(file, "Close", "w", 0, false);
    const auto format = top("Format");
    item(format, "Bold", "b", 0);
  }
  NodeId add(NodeId parent, const std::string& role, std::vector<std::pair<std::string, sax::Value>> attrs = {}) {
    const NodeId n = sax::add_element(kAppPid, role);
    for (auto& [k, v] : attrs) sax::set(n, k, v);
    // Reading the parent's list, appending and writing it back keeps children in the order they
    // were added, which the listing test relies on. A parent without AXChildren starts from an
    // empty list.
    auto kids = sax::get(parent, "AXChildren");
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  NodeId top(const std::string& t) {
    const auto n = add(bar, "AXMenuBarItem", {{"AXTitle", ax::Text{t}}});
    menu_of[n] = add(n, "AXMenu");
    return n;
  }
  // An item of the menu under `parent`; it becomes a submenu when given items.
  NodeId item(NodeId parent, const std::string& t, std::optional<std::string> key = std::nullopt, double mods = 0,
              bool on = true) {
    // The menu is made for a parent's first item and found in menu_of by the later ones. Without
    // this lookup each item would land in an AXMenu of its own.
    if (!menu_of.count(parent)) menu_of[parent] = add(parent, "AXMenu");
    const auto n = add(menu_of[parent], "AXMenuItem", {{"AXTitle", ax::Text{t}}, {"AXEnabled", ax::Boolean{on}}});
    if (key) {
      sax::set(n, "AXMenuItemCmdChar", ax::Text{*key});
      sax::set(n, "AXMenuItemCmdModifiers", ax::Number{mods});
    }
    sax::add_action(n, "AXPress");
    return n;
  }
  std::string press(const std::string& bundle, std::vector<std::string> path) {
    auto a = call("mac_press_menu", {{"bundle", bundle}, {"path", path}});
    return a.ok() ? "ok: " + a.value().json.get<std::string>() : a.error();
  }

  NodeId app = 0, bar = 0, quit = 0, print = 0, disabled = 0;
  // Maps a menu bar item or menu item to the AXMenu that holds its children.
  std::map<NodeId, NodeId> menu_of;
};

TEST_F(Menus, TheListing) {
  auto j = answer("mac_menu_items");
  EXPECT_EQ(j["app"], "Notes");
  EXPECT_EQ(j["bundle"], "com.example.notes");
  std::vector<std::string> items;
  // Comparing dumped text also fixes the order of the keys and an explicit null for no shortcut.
  // The Apple menu, the separator and Open Recent itself give no entry.
  for (const auto& i : j["items"]) items.push_back(i.dump());
  EXPECT_EQ(items, (std::vector<std::string>{
                       R"({"path":["Notes","Settings…"],"enabled":true,"shortcut":"⌘P"})",
                       R"({"path":["Notes","Quit Notes"],"enabled":true,"shortcut":"⌘Q"})",
                       R"({"path":["File","Print…"],"enabled":true,"shortcut":"⌘P"})",
                       R"({"path":["File","Export"],"enabled":true,"shortcut":null})",
                       R"({"path":["File","Space"],"enabled":true,"shortcut":null})",
                       R"({"path":["File","Open Recent","Notes.txt"],"enabled":true,"shortcut":null})",
                       R"({"path":["File","Close"],"enabled":false,"shortcut":"⌘W"})",
                       R"({"path":["Format","Bold"],"enabled":true,"shortcut":"⌘B"})",
                   }));
}

TEST_F(Menus, EightHundredAtMostAndFourLevels) {
  NodeId parent = top("Deep");
  // Each pass hangs an item under the last one, so the final command sits seven titles down: Deep,
  // L0 to L4, then "too deep".
  for (int level = 0; level < 5; ++level) parent = item(parent, "L" + std::to_string(level));
  item(parent, "too deep");
  const auto many = top("Many");
  for (int i = 0; i < 900; ++i) item(many, "m" + std::to_string(i));
  auto j = answer("mac_menu_items");
  ASSERT_EQ(j["items"].size(), 800u);
  for (const auto& i : j["items"]) EXPECT_NE(i["path"][0], "Deep");
  // The fixture's eight commands come first and Deep gives none, so the last index is 8 + 791 =
  // 799.
  EXPECT_EQ(j["items"][799]["path"][1], "m791");
}

TEST_F(Menus, Pressing) {
  struct Case {
    std::string label;
    std::string bundle;
    std::vector<std::string> path;
    std::string answer;
  } cases[] = {
      {"one title", "com.example.notes", {"File"}, "That isn't a menu command."},
      {"six titles", "com.example.notes", {"a", "b", "c", "d", "e", "f"}, "That isn't a menu command."},
      {"an empty title", "com.example.notes", {"File", ""}, "That isn't a menu command."},
      {"quit", "com.example.notes", {"Notes", "QUIT Notes"}, "That command is theirs to choose from the menu."},
      {"format", "com.example.notes", {"Format", "Bold"}, "That command is theirs to choose from the menu."},
      {"another bundle",
       "com.example.other",
       {"File", "Print\u2026"},
       "Notes is in front now, not the app whose menus were read, so nothing was pressed."},
      {"the Apple menu", "com.example.notes", {"Apple", "About This Mac"}, "That command isn't in the menus any more."},
      {"case differs", "com.example.notes", {"file", "Print\u2026"}, "That command isn't in the menus any more."},
      {"no ellipsis", "com.example.notes", {"File", "Print"}, "That command isn't in the menus any more."},
      {"disabled", "com.example.notes", {"File", "Close"}, "\u201cClose\u201d can't be used in Notes right now."},
      {"submenu",
       "com.example.notes",
       {"File", "Open Recent", "Notes.txt"},
       "ok: Used File \u203a Open Recent \u203a Notes.txt in Notes."},
      {"print", "com.example.notes", {"File", "Print\u2026"}, "ok: Used File \u203a Print\u2026 in Notes."},
  };
  // Kept words are refused whatever their case, as "QUIT Notes" shows, but a path must match its
  // titles exactly, so "file" and "Print" without the ellipsis both miss.
  for (const auto& c : cases) EXPECT_EQ(press(c.bundle, c.path), c.answer) << c.label;
  // The cases share one tree and presses add up, so this also shows that the failed attempts at
  // Print left no action on it.
  EXPECT_EQ(sax::performed(print).size(), 1u);
  EXPECT_TRUE(sax::performed(quit).empty());
  EXPECT_TRUE(sax::performed(disabled).empty());
}

TEST_F(Menus, ChecksInOrder) {
  trust(false);
  // The grant is missing here too, yet the kept command is refused first. The next line has a
  // wrong bundle as well and shows that the grant is checked before the bundle.
  EXPECT_EQ(press("x", {"Notes", "Quit Notes"}), "That command is theirs to choose from the menu.");
  EXPECT_EQ(press("x", {"File", "Print\u2026"}), "accessibility");
  auto a = call("mac_menu_items");
  EXPECT_EQ(a.ok() ? "" : a.error(), "accessibility");
  trust(true);
  platform::stand_in::set_front(kOwnPid);
  a = call("mac_menu_items");
  EXPECT_EQ(a.ok() ? "" : a.error(), "No other app is in front.");
  EXPECT_EQ(press("com.velkos.app", {"File", "Print\u2026"}), "No other app is in front.");
  platform::stand_in::set_front(kAppPid);
  sax::unset(app, "AXMenuBar");
  a = call("mac_menu_items");
  EXPECT_EQ(a.ok() ? "" : a.error(), "That app shows no menus Velk can read.");
  sax::set(app, "AXMenuBar", sax::Ref{bar});
  // The bar itself is still found and only the read of its children fails, which gives an empty
  // list and not an error.
  sax::fail_read(bar, "AXChildren", ax::Error::CannotComplete);
  EXPECT_EQ(answer("mac_menu_items")["items"].dump(), "[]");
}

TEST_F(Menus, KeptWords) {
  for (const char* t : {"Empty Trash", "Move to Trash", "Force Reload", "Reformat", "Log Out Ann", "SHUT DOWN"})
    EXPECT_TRUE(menus::kept_for_them(t)) << t;
  for (const char* t : {"Print", "Save", "Copy"}) EXPECT_FALSE(menus::kept_for_them(t)) << t;
}

TEST_F(Menus, ASlowMenuBarMeetsTheDeadline) {
  const auto slow = top("Slow");
  // Reading them all would take at least 100 x 0.2 = 20 s. The 108 below is these 100 plus the
  // fixture's eight, so a smaller count means the walk stopped early.
  for (int i = 0; i < 100; ++i) sax::answer_after(item(slow, "s" + std::to_string(i)), 200ms);
  clock->set_auto_advance(true);
  auto j = answer("mac_menu_items");
  EXPECT_LT(j["items"].size(), 108u);
  EXPECT_LE(elapsed(), 9s);
}

// 200 commands that each take 0.24 s to answer: finding one reads every title
// before it, so a late one, or one that is not there, is past the press's 8 s.
TEST_F(Menus, APressOverASlowMenuPressesNothingPastItsDeadline) {
  const auto slow = top("Slow");
  std::map<std::string, NodeId> items;
  for (int i = 0; i < 200; ++i) {
    const std::string t = "s" + std::to_string(i);
    items[t] = item(slow, t);
    sax::answer_after(items[t], 240ms);
  }
  clock->set_auto_advance(true);
  const std::string late = "The menus of Notes took too long to read, so nothing was pressed.";
  struct Case {
    std::string title;
    std::string answer;
  } cases[] = {
      {"s20", "ok: Used Slow \u203a s20 in Notes."},
      {"s150", late},
      {"not there", late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The clock runs on from case to case, so each press is timed from its own start. At one
    // answer a title, s20 needs 21 x 0.24 = 5.04 s and fits into 8 s, while s150 would need 151 x
    // 0.24 = 36.24 s.
    const auto before = clock->now();
    EXPECT_EQ(press("com.example.notes", {"Slow", c.title}), c.answer);
    // Checked before each title: one title's answer at most past the deadline.
    EXPECT_LE(clock->now() - before, 8s + 240ms);
  }
  // Looks at each slow item, since a press that ran out of time must not have hit a neighbour
  // either.
  for (const auto& [t, n] : items) EXPECT_EQ(sax::performed(n).size(), t == "s20" ? 1u : 0u) << t;
}

}  // namespace
