/*
 * Drives the steps a caller may run on a window's controls (press, key, type, pick, scroll, focus)
 * against a simulated accessibility tree and a simulated key queue. The fixture builds the tree. A
 * test adds its own elements, calls outline() to have the window read and numbered, then passes
 * the returned generation to act() with one step. What is checked is the exact sentence that comes
 * back, and then the attributes, performed actions or posted keys left behind. Elements must be
 * added before outline(), because steps name controls by the numbers given in that reading.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/linux/stand_in/pasteboard.h"
#include "screen/steps.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
using namespace std::chrono_literals;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
namespace ps = platform::stand_in;
using sax::NodeId;

// Expected for a generation on either side of the current one, so the check is for equality and
// not for age.
constexpr const char* kStale = "stale: the window was read again since; look at it again before the next step.";

// Notes with one window of controls, outlined once.
class Steps : public Scene {
 protected:
  // Leaves two controls whose numbers the tests rely on: the button Send is 1 and the text field
  // To is 2. Controls a test adds to the window follow from 3.
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    window = sax::add_element(kAppPid, "AXWindow");
    sax::set(app, "AXFocusedWindow", sax::Ref{window});
    // Raising the app brings it to the front.
    sax::on_set(app, "AXFrontmost", [](const sax::Value&) {
      ps::set_front(kAppPid);
      return ax::Error::Success;
    });
    button = add(window, "AXButton", {{"AXTitle", ax::Text{"Send"}}});
    sax::add_action(button, "AXPress");
    field = add(window, "AXTextField", {{"AXTitle", ax::Text{"To"}}, {"AXValue", ax::Text{""}}});
    sax::settable(field, "AXValue");
    sax::settable(field, "AXFocused");
    // The field starts unfocused and its focus can be set, while the button has no such attribute.
    // The focus step is tested on that difference.
    sax::set(field, "AXFocused", ax::Boolean{false});
    // The tests here don't move the clock by hand, so it has to advance by itself when a step
    // waits or an element is slow to answer.
    clock->set_auto_advance(true);
  }
  // Appends to the parent's child list by reading it, adding the new id and writing it back; a
  // parent without children starts from an empty list. The order of calls is therefore the order
  // of children, and with it the numbering of controls.
  NodeId add(NodeId parent, const std::string& role, std::vector<std::pair<std::string, sax::Value>> attrs = {}) {
    const NodeId n = sax::add_element(kAppPid, role);
    for (auto& [k, v] : attrs) sax::set(n, k, v);
    auto kids = sax::get(parent, "AXChildren");
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  uint64_t outline() { return answer("mac_ui_outline")["generation"].get<uint64_t>(); }
  // Folds both outcomes into one string, so one comparison covers them: a success reads "ok: " and
  // the answer's text, a failure is the bare error.
  std::string act(uint64_t generation, tk::Json step) {
    auto a = call("mac_ui_act", {{"generation", generation}, {"step", std::move(step)}});
    return a.ok() ? "ok: " + a.value().json.get<std::string>() : a.error();
  }

  NodeId app = 0, window = 0, button = 0, field = 0;
};

// Fixes the order of the checks as well as their wording: each call below is wrong in a way that
// shows which check answers first.
TEST_F(Steps, ChecksBeforeAnyStep) {
  EXPECT_EQ(act(1, {{"do", "press"}, {"control", 1}}), "Look at the window first.");
  trust(false);
  // No window has been read and 9 is no known generation, yet the missing grant is what gets
  // reported, so it is checked before the generation.
  EXPECT_EQ(act(9, {{"do", "key"}, {"key", "return"}}), "accessibility");
  trust(true);
  const auto g = outline();
  // The key name is bad too, but the stale generation is reported, so a step's details are looked
  // at only once the generation matches.
  EXPECT_EQ(act(g + 1, {{"do", "key"}, {"key", "no such key"}}), kStale);
  EXPECT_EQ(act(g - 1, {{"do", "press"}, {"control", 1}}), kStale);
  // Two controls were read, so the valid numbers are 1 and 2. 0 and 3 lie just outside them, and
  // the largest 64-bit value must be refused and printed whole instead of wrapping round to a
  // valid position.
  for (uint64_t id : {uint64_t{0}, uint64_t{3}, UINT64_MAX})
    EXPECT_EQ(act(g, {{"do", "press"}, {"control", id}}),
              "There is no control " + std::to_string(id) + " in what was read.");
  EXPECT_EQ(act(g, {{"do", "press"}, {"control", 1}}), "ok: Pressed button \u201cSend\u201d in Notes.");
  // A step doesn't use up the generation: the same press works twice without reading the window
  // again, and both reach the button.
  EXPECT_EQ(act(g, {{"do", "press"}, {"control", 1}}), "ok: Pressed button \u201cSend\u201d in Notes.");
  EXPECT_EQ(sax::performed(button).size(), 2u);
  // Step names are case-sensitive. Only the refusal is checked, not its wording, so this goes
  // through call() and not act().
  auto a = call("mac_ui_act", {{"generation", g}, {"step", {{"do", "PRESS"}, {"control", 1}}}});
  EXPECT_FALSE(a.ok());
}

TEST_F(Steps, KeyNames) {
  struct Case {
    std::string name;
    std::optional<ui::Chord> chord;
  } cases[] = {
      {"return", ui::Chord{36, 0}},
      {"enter", ui::Chord{36, 0}},
      {"Cmd + Shift + K", ui::Chord{40, 0x100000 | 0x20000}},
      {"\u2318\u21e7k", ui::Chord{40, 0x100000 | 0x20000}},
      {"control+c", ui::Chord{8, 0x40000}},
      {"Page Down", ui::Chord{121, 0}},
      {"forward delete", ui::Chord{117, 0}},
      {"A", ui::Chord{0, 0}},
      {"\\", ui::Chord{42, 0}},
      {"\u2318+k", std::nullopt},
      {"\u2318+k", std::nullopt},
      {"cmd+", std::nullopt},
      {"F5", std::nullopt},
      {"shift", std::nullopt},
      {"`", std::nullopt},
      {"\u00e9", std::nullopt},
      {repeat("x", 100000), std::nullopt},
  };
  // The name is cut to 20 characters in the failure message because one case is 100,000 characters
  // long.
  for (const auto& c : cases) EXPECT_EQ(ui::key_of(c.name), c.chord) << c.name.substr(0, 20);
}

TEST_F(Steps, KeysGoOnlyToTheRememberedApp) {
  const auto g = outline();
  ps::clear_posted_keys();
  EXPECT_EQ(act(g, {{"do", "key"}, {"key", "cmd+enter"}}), "ok: Pressed cmd+enter in Notes.");
  // One chord is two events, the key going down and then up, with the command bit carried in the
  // event's flags.
  ASSERT_EQ(ps::posted_keys().size(), 2u);
  EXPECT_EQ(ps::posted_keys()[0], (ps::PostedKey{36, 0x100000, true}));
  // The person's chords are theirs.
  ps::clear_posted_keys();
  // These are refused although Notes can be brought to the front. The match is on the whole chord:
  // cmd+shift+delete is refused, while cmd+delete below goes through.
  for (const char* key : {"cmd+q", "cmd+shift+q", "cmd+shift+delete", "cmd+option+backspace", "cmd+option+esc"})
    EXPECT_EQ(act(g, {{"do", "key"}, {"key", key}}), "That key is theirs to press.") << key;
  EXPECT_EQ(act(g, {{"do", "key"}, {"key", "cmd+delete"}}), "ok: Pressed cmd+delete in Notes.");
  // An app that will not come to the front gets nothing.
  ps::clear_posted_keys();
  // Replaces the fixture's handler, so raising Notes now fails and the front app stays as it is.
  sax::on_set(app, "AXFrontmost", [](const sax::Value&) { return ax::Error::CannotComplete; });
  // Notes is still in front from the steps above, so another app has to take its place for the
  // failed raise to matter.
  ps::set_front(kOwnPid);
  EXPECT_EQ(act(g, {{"do", "key"}, {"key", "return"}}),
            "Notes didn't come to the front, so no key was pressed and nothing was pasted.");
  EXPECT_TRUE(ps::posted_keys().empty());
  // Notes still can't be raised here, yet the answer is about the key, so the name is resolved
  // before the app is brought forward.
  EXPECT_EQ(act(g, {{"do", "key"}, {"key", "F5"}}), "\u201cF5\u201d isn't a key Velk knows.");
}

TEST_F(Steps, Typing) {
  // The password field becomes control 3 and the deaf field 4, after Send and To.
  const auto secure = add(window, "AXSecureTextField", {{"AXTitle", ax::Text{"Password"}}});
  (void)secure;
  const auto deaf = add(window, "AXTextField", {{"AXTitle", ax::Text{"Deaf"}}});
  // The handler reports success but stores nothing, so only reading the value back can show that
  // the text never arrived.
  sax::on_set(deaf, "AXValue", [](const sax::Value&) { return ax::Error::Success; });
  const auto g = outline();
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 2}, {"text", " hello "}}),
            "ok: Typed into text field \u201cTo\u201d in Notes.");
  // Spaces at both ends survive: the text is typed as given, not trimmed.
  EXPECT_EQ(*sax::text(field, "AXValue"), " hello ");
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 3}, {"text", "x"}}), "Velk never types into password fields.");
  // The field turns into a password field after the outline was read, and typing is still refused.
  // The check has to look at the element when the step runs, not at what the outline recorded.
  sax::set(field, "AXSubrole", ax::Text{"AXSecureTextField"});
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 2}, {"text", "x"}}), "Velk never types into password fields.");
  sax::unset(field, "AXSubrole");
  // The limit counts characters, not bytes: 8,000 emoji take 32,000 bytes in UTF-8 and are
  // accepted, while 8,001 plain letters are one too many.
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 2}, {"text", repeat("\U0001F600", 8000)}}),
            "ok: Typed into text field \u201cTo\u201d in Notes.");
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 2}, {"text", repeat("a", 8001)}}),
            "That is too much to type in one go.");
  // A field that ignores the set gets the text pasted.
  ps::clear_posted_keys();
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 4}, {"text", "pasted"}}),
            "ok: Typed into text field \u201cDeaf\u201d in Notes.");
  // The paste chord, one key going down and up.
  EXPECT_EQ(ps::posted_keys().size(), 2u);
  // With key events failing, the paste can't be sent either, and the error tells the person where
  // the text was left.
  ps::fail_key_events(true);
  EXPECT_EQ(act(g, {{"do", "type"}, {"control", 4}, {"text", "pasted"}}),
            "Velk couldn't paste into text field \u201cDeaf\u201d in Notes; the text is on the clipboard.");
}

TEST_F(Steps, PressPickScrollFocus) {
  const auto disabled = add(window, "AXButton", {{"AXTitle", ax::Text{"Off"}}, {"AXEnabled", ax::Boolean{false}}});
  sax::add_action(disabled, "AXPress");
  const auto popup = add(window, "AXPopUpButton", {{"AXTitle", ax::Text{"Size"}}});
  sax::add_action(popup, "AXPress");
  const auto menu = add(popup, "AXMenu");
  const auto large = add(menu, "AXMenuItem", {{"AXTitle", ax::Text{"Large"}}});
  sax::add_action(large, "AXPress");
  add(menu, "AXMenuItem", {{"AXTitle", ax::Text{"Small"}}});
  const auto area = add(window, "AXScrollArea", {{"AXTitle", ax::Text{"List"}}});
  // The bar hangs only on the area's scroll bar attribute and not among its children, so it gets
  // no number of its own.
  const auto bar = sax::add_element(kAppPid, "AXScrollBar");
  sax::set(bar, "AXValue", ax::Number{0.9});
  sax::settable(bar, "AXValue");
  sax::set(area, "AXVerticalScrollBar", sax::Ref{bar});
  // Controls: Send, To, Off, Size, its items Large and Small, List.
  const auto g = outline();
  // The button does offer the press action, so it is the disabled state alone that stops the step.
  EXPECT_EQ(act(g, {{"do", "press"}, {"control", 3}}), "\u201cOff\u201d can't be pressed right now.");
  EXPECT_TRUE(sax::performed(disabled).empty());
  // The option is matched without regard to case, and the answer repeats it as the caller wrote
  // it, not as the menu shows it.
  EXPECT_EQ(act(g, {{"do", "pick"}, {"control", 4}, {"option", "large"}}),
            "ok: Picked \u201clarge\u201d in \u201cSize\u201d in Notes.");
  EXPECT_EQ(sax::performed(large).size(), 1u);
  ps::clear_posted_keys();
  EXPECT_EQ(act(g, {{"do", "pick"}, {"control", 4}, {"option", "huge"}}),
            "\u201cSize\u201d has no option \u201chuge\u201d. Its options: Large, Small.");
  // The menu was opened to look for the option, so it has to be closed again when nothing matches.
  EXPECT_EQ(ps::posted_keys().size(), 2u);  // Escape
  // One scroll moves the bar by 0.3 and is held to the end of the range: 0.9 + 0.3 would be 1.2,
  // so the bar stops at 1.0.
  EXPECT_EQ(act(g, {{"do", "scroll"}, {"control", 7}, {"down", true}}), "ok: Scrolled down in Notes.");
  EXPECT_EQ(std::get<ax::Number>(*sax::get(bar, "AXValue")).value, 1.0);
  // A position that isn't a number counts as 0, so the next scroll lands on 0.3. Without that, NaN
  // would carry through the sum and be written back.
  sax::set(bar, "AXValue", ax::Number{std::nan("")});
  EXPECT_EQ(act(g, {{"do", "scroll"}, {"control", 7}, {"down", true}}), "ok: Scrolled down in Notes.");
  EXPECT_DOUBLE_EQ(std::get<ax::Number>(*sax::get(bar, "AXValue")).value, 0.3);
  EXPECT_EQ(act(g, {{"do", "scroll"}, {"control", 1}, {"down", false}}), "\u201cSend\u201d doesn't scroll.");
  EXPECT_EQ(act(g, {{"do", "focus"}, {"control", 2}}), "ok: Moved to text field \u201cTo\u201d in Notes.");
  EXPECT_EQ(act(g, {{"do", "focus"}, {"control", 1}}), "\u201cSend\u201d didn't take the focus.");
  // Steps on the elements held no extra handle: the scene checks after each call.
}

// A pop-up whose menu has 200 items that each take 0.24 s to answer, slow
// only once the window has been read: the pick's walk of the menu stops at
// its 8 s, presses nothing and closes the menu.
TEST_F(Steps, APickOverASlowMenuPressesNothingPastItsDeadline) {
  // The pop-up is control 3, after Send and To.
  const auto popup = add(window, "AXPopUpButton", {{"AXTitle", ax::Text{"Size"}}});
  sax::add_action(popup, "AXPress");
  const auto menu = add(popup, "AXMenu");
  // Sorted by title for lookup only; the menu itself keeps the order of adding, s0 to s199, and
  // that is the order that decides how far a walk gets.
  std::map<std::string, NodeId> items;
  for (int i = 0; i < 200; ++i) {
    const std::string t = "s" + std::to_string(i);
    items[t] = add(menu, "AXMenuItem", {{"AXTitle", ax::Text{t}}});
    sax::add_action(items[t], "AXPress");
  }
  const auto g = outline();
  for (const auto& [t, n] : items) sax::answer_after(n, 240ms);
  const std::string late = "The menu of \u201cSize\u201d in Notes took too long to read, so nothing was pressed.";
  // At 0.24 s an answer, at most 33 answers fit into 8 s (33 × 0.24 = 7.92). s5 is the sixth item
  // and can be found in time; s150 is the 151st and can't.
  struct Case {
    std::string option;
    std::string answer;
  } cases[] = {
      {"s5", "ok: Picked \u201cs5\u201d in \u201cSize\u201d in Notes."},
      {"s150", late},
      {"1", late},  // "s1" holds it, but the walk looks on for an equal title
      {"not there", late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ps::clear_posted_keys();
    const auto before = clock->now();
    EXPECT_EQ(act(g, {{"do", "pick"}, {"control", 3}, {"option", c.option}}), c.answer);
    // The 8 s count from the step's start; past them one item's answer, the
    // app brought forward and the Escape.
    EXPECT_LE(clock->now() - before, 8s + 240ms + 120ms);
    if (c.answer == late) {
      // Escape going down and up, and nothing else, so the menu is not left open.
      EXPECT_EQ(ps::posted_keys(), (std::vector<ps::PostedKey>{{53, 0, true}, {53, 0, false}}));
    } else {
      EXPECT_TRUE(ps::posted_keys().empty());
    }
  }
  // Checked once after all the cases: s5 was pressed exactly once, and no late case pressed
  // anything, not even s1 for the option "1".
  for (const auto& [t, n] : items) EXPECT_EQ(sax::performed(n).size(), t == "s5" ? 1u : 0u) << t;
}

}  // namespace
