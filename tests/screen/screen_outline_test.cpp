/*
 * Checks the controls, texts and generation number that mac_ui_outline returns for a window, and
 * the ui helpers that find scroll bars and menu options and write numbers. The fixture makes a
 * front app with one focused window, and tests hang elements under it before they ask for the
 * outline. Entries come out in the order of AXChildren, so the order of the add calls decides the
 * ids and texts. Elements outside those lists, such as a title element or a scroll bar, are
 * reached through an attribute of another element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "screen/outline.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
using namespace std::chrono_literals;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// Notes in front with a focused window; elements hang under it.
class Outline : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    window = sax::add_element(kAppPid, "AXWindow");
    sax::set(app, "AXFocusedWindow", sax::Ref{window});
    sax::set(window, "AXTitle", ax::Text{"Inbox"});
  }
  NodeId add(NodeId parent, const std::string& role, std::vector<std::pair<std::string, sax::Value>> attrs = {}) {
    const NodeId n = sax::add_element(kAppPid, role);
    for (auto& [k, v] : attrs) sax::set(n, k, v);
    auto kids = sax::get(parent, "AXChildren");
    // The link goes from parent to child only. AXParent stays unset, so a test that climbs the
    // tree has to set it itself.
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  tk::Json outline(tk::Json payload = tk::Json::object()) { return answer("mac_ui_outline", std::move(payload)); }
  std::string controls() { return outline()["controls"].dump(); }

  NodeId app = 0, window = 0;
};

TEST_F(Outline, ErrorsBeforeTheWalk) {
  trust(false);
  // Nope is not open either, so this answer shows that the grant is checked before the name is
  // looked up.
  auto a = call("mac_ui_outline", {{"app", "Nope"}});
  EXPECT_EQ(a.ok() ? "" : a.error(), "accessibility");
  trust(true);
  // The spaces around the name are trimmed before the lookup, and the message shows the trimmed
  // name.
  a = call("mac_ui_outline", {{"app", " Nope "}});
  EXPECT_EQ(a.ok() ? "" : a.error(), "Nope is not open.");
  platform::stand_in::set_front(kOwnPid);
  a = call("mac_ui_outline");
  EXPECT_EQ(a.ok() ? "" : a.error(), "That's Velk's own window, not an app to operate.");
  platform::stand_in::set_front(kAppPid);
  sax::unset(app, "AXFocusedWindow");
  // A null app counts as none given and means the app in front. A number, as in the last call, is
  // refused.
  a = call("mac_ui_outline", {{"app", nullptr}});
  EXPECT_EQ(a.ok() ? "" : a.error(), "Notes has no window to move.");
  auto bad = call("mac_ui_outline", {{"app", 3}});
  EXPECT_FALSE(bad.ok());
}

TEST_F(Outline, TheAnswerAndItsGenerations) {
  add(window, "AXButton", {{"AXTitle", ax::Text{"Send"}}});
  add(window, "AXStaticText", {{"AXValue", ax::Text{"Hello"}}});
  EXPECT_EQ(outline().dump(),
            R"({"app":"Notes","bundle":"com.example.notes","window":"Inbox","generation":1,)"
            R"("controls":[{"id":1,"kind":"button","label":"Send","states":[]}],"texts":["Hello"],"truncated":false})");
  // The app's name matches whatever its case. The generation goes up with each outline, even when
  // the window has not changed.
  EXPECT_EQ(outline({{"app", "notes"}})["generation"], 2);
  EXPECT_EQ(outline()["generation"], 3);
}

TEST_F(Outline, ControlsKindsLabelsValuesAndStates) {
  // With no label and no state this button gets no entry, but the text inside it still reaches the
  // texts. The next button has no label either, yet it is disabled and focused and is listed as
  // "unnamed" with id 1.
  const auto unnamed = add(window, "AXButton");
  add(unnamed, "AXStaticText", {{"AXValue", ax::Text{"inside the button"}}});
  add(window, "AXButton", {{"AXFocused", ax::Boolean{true}}, {"AXEnabled", ax::Boolean{false}}});
  add(window, "AXTextField", {{"AXValue", ax::Text{"  two   words "}}});
  add(window, "AXTextField");
  // A password field is known by its role or, as in the next element, by its subrole. Either way
  // the entry has no value key at all, so not even the presence of a password shows.
  add(window, "AXSecureTextField", {{"AXValue", ax::Text{"hunter2"}}});
  add(window, "AXTextField", {{"AXSubrole", ax::Text{"AXSecureTextField"}}, {"AXValue", ax::Text{"pw"}}});
  add(window, "AXCheckBox", {{"AXTitle", ax::Text{"Bold"}}, {"AXValue", ax::Number{1}}});
  // The subrole decides the kind here: a checkbox becomes a switch, and the radio button below
  // becomes a tab. A value of 0 gives the switch the state "off", while the radio button named Off
  // gets no state.
  add(window, "AXCheckBox",
      {{"AXTitle", ax::Text{"Wifi"}}, {"AXSubrole", ax::Text{"AXSwitch"}}, {"AXValue", ax::Number{0}}});
  add(window, "AXRadioButton",
      {{"AXTitle", ax::Text{"Mail"}},
       {"AXSelected", ax::Boolean{true}},
       {"AXValue", ax::Number{1}},
       {"AXSubrole", ax::Text{"AXTabButton"}}});
  add(window, "AXRadioButton", {{"AXTitle", ax::Text{"Off"}}, {"AXValue", ax::Number{0}}});
  add(window, "AXSlider", {{"AXTitle", ax::Text{"Volume"}}, {"AXValue", ax::Number{50}}});
  add(window, "AXSlider", {{"AXTitle", ax::Text{"Zoom"}}, {"AXValue", ax::Number{0.25}}});
  add(window, "AXSlider", {{"AXTitle", ax::Text{"Broken"}}, {"AXValue", ax::Number{std::nan("")}}});
  add(window, "AXSlider", {{"AXTitle", ax::Text{"Neg"}}, {"AXValue", ax::Number{-0.0}}});
  // An explicit false drops the scroll area. List, below, lacks the attribute and is listed.
  add(window, "AXScrollArea", {{"AXTitle", ax::Text{"No bar"}}, {"AXHasVerticalScrollBar", ax::Boolean{false}}});
  add(window, "AXScrollArea", {{"AXTitle", ax::Text{"List"}}});
  add(window, "AXLink", {{"AXHelp", ax::Text{"by help"}}});
  add(window, "AXButton", {{"AXHidden", ax::Boolean{true}}, {"AXTitle", ax::Text{"Hidden"}}});
  // This element hangs under no parent, so its words label the text field without also turning up
  // in the texts.
  const auto titler = sax::add_element(kAppPid, "AXStaticText");
  sax::set(titler, "AXValue", ax::Text{"Subject"});
  add(window, "AXTextField", {{"AXTitleUIElement", sax::Ref{titler}}, {"AXValue", ax::Text{"hi"}}});
  const auto j = outline();
  std::vector<std::string> lines;
  for (const auto& c : j["controls"]) lines.push_back(c.dump());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"kind":"button","label":"unnamed","states":["disabled","focused"]})",
                       R"({"id":2,"kind":"text field","label":"unnamed","value":"two words","states":[]})",
                       R"({"id":3,"kind":"text field","label":"unnamed","states":[]})",
                       R"({"id":4,"kind":"password field","label":"unnamed","states":[]})",
                       R"({"id":5,"kind":"password field","label":"unnamed","states":[]})",
                       R"({"id":6,"kind":"checkbox","label":"Bold","states":["on"]})",
                       R"({"id":7,"kind":"switch","label":"Wifi","states":["off"]})",
                       R"({"id":8,"kind":"tab","label":"Mail","states":["selected"]})",
                       R"({"id":9,"kind":"radio button","label":"Off","states":[]})",
                       R"({"id":10,"kind":"slider","label":"Volume","value":"50","states":[]})",
                       R"({"id":11,"kind":"slider","label":"Zoom","value":"0.25","states":[]})",
                       R"({"id":12,"kind":"slider","label":"Broken","states":[]})",
                       R"({"id":13,"kind":"slider","label":"Neg","value":"0","states":[]})",
                       R"({"id":14,"kind":"scroll area","label":"List","states":[]})",
                       R"({"id":15,"kind":"link","label":"by help","states":[]})",
                       R"({"id":16,"kind":"text field","label":"Subject","value":"hi","states":[]})",
                   }));
  EXPECT_EQ(j["texts"].dump(), R"(["inside the button"])");
}

TEST_F(Outline, RowsAndCellsTakeTheWordsInside) {
  const auto row = add(window, "AXRow");
  // The cells of a row get no entries of their own; their words are joined into the row's label.
  // The password in the second cell is skipped, which leaves "Inbox · 12".
  add(add(row, "AXCell"), "AXStaticText", {{"AXValue", ax::Text{"Inbox"}}});
  add(add(row, "AXCell"), "AXSecureTextField", {{"AXValue", ax::Text{"secret"}}});
  add(add(row, "AXCell"), "AXStaticText", {{"AXValue", ax::Text{"12"}}});
  const auto five = add(window, "AXRow");
  // The label takes the first three words. The other two are dropped and do not appear in the
  // texts either.
  for (const char* w : {"a", "b", "c", "d", "e"}) add(five, "AXStaticText", {{"AXValue", ax::Text{w}}});
  const auto grid = add(window, "AXGroup");
  add(add(grid, "AXCell"), "AXTextField", {{"AXValue", ax::Text{"lone"}}});
  const auto j = outline();
  EXPECT_EQ(
      j["controls"].dump(),
      R"([{"id":1,"kind":"row","label":"Inbox · 12","states":[]},)"
      // Fields inside rows and cells are listed all the same.
      R"({"id":2,"kind":"password field","label":"unnamed","states":[]},)"
      R"({"id":3,"kind":"row","label":"a · b · c","states":[]},{"id":4,"kind":"cell","label":"lone","states":[]},)"
      R"({"id":5,"kind":"text field","label":"unnamed","value":"lone","states":[]}])");
  EXPECT_EQ(j["texts"].dump(), "[]");
}

TEST_F(Outline, TextsAreDedupedAndCapped) {
  // Only a text equal to the one kept just before it is dropped, so the last "same" stays because
  // "other" stands between.
  for (const char* t : {"same", "same", "other", "same"}) add(window, "AXStaticText", {{"AXValue", ax::Text{t}}});
  EXPECT_EQ(outline()["texts"].dump(), R"(["same","other","same"])");
  // Detaches the texts added so far, so that the 70 new ones are counted from zero.
  sax::set(window, "AXChildren", sax::RefList{});
  for (int i = 0; i < 70; ++i) add(window, "AXStaticText", {{"AXValue", ax::Text{"t" + std::to_string(i)}}});
  // Placed after the 70 texts to show that a full text list does not end the walk: controls behind
  // it are still found.
  add(window, "AXButton", {{"AXTitle", ax::Text{"After"}}});
  auto j = outline();
  EXPECT_EQ(j["texts"].size(), 60u);
  EXPECT_EQ(j["texts"][59], "t59");
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["controls"][0]["label"], "After");
}

TEST_F(Outline, TheControlCap) {
  for (int i = 0; i < 160; ++i) add(window, "AXButton", {{"AXTitle", ax::Text{"b" + std::to_string(i)}}});
  auto j = outline();
  EXPECT_EQ(j["controls"].size(), 160u);
  // Exactly 160 controls fit. The outline counts as truncated only once a control had to be left
  // out.
  EXPECT_EQ(j["truncated"], false);
  for (int i = 160; i < 200; ++i) add(window, "AXButton", {{"AXTitle", ax::Text{"b" + std::to_string(i)}}});
  j = outline();
  EXPECT_EQ(j["controls"].size(), 160u);
  EXPECT_EQ(j["controls"][159]["id"], 160);
  EXPECT_EQ(j["truncated"], true);
}

TEST_F(Outline, TheDepthLimit) {
  NodeId parent = window;
  // With the window at depth 0 this makes groups at depths 1 to 47, which puts the button at 48
  // and the text inside it at 49.
  for (int depth = 1; depth < 48; ++depth) parent = add(parent, "AXGroup");
  const auto deep = add(parent, "AXButton", {{"AXTitle", ax::Text{"Deep"}}});
  add(deep, "AXStaticText", {{"AXValue", ax::Text{"never read"}}});
  auto j = outline();
  EXPECT_EQ(j["controls"].size(), 1u);
  EXPECT_EQ(j["texts"].dump(), "[]");
  EXPECT_EQ(j["truncated"], false);
  // The same node at the limit, now as a group. A button there is listed and its unread child does
  // not count as a cut, but a group whose children go unread marks the outline as truncated.
  sax::set(deep, "AXRole", ax::Text{"AXGroup"});
  j = outline();
  EXPECT_EQ(j["truncated"], true);
}

TEST_F(Outline, HostileTreesStayBounded) {
  // A group that is its own child, wide fan-outs and vanishing elements.
  const auto loop = add(window, "AXGroup");
  // Naming itself twice doubles the paths at each level, so a walk held back by the depth limit
  // alone would still make about 2^47 visits.
  sax::set(loop, "AXChildren", sax::RefList{{loop, loop}});
  const auto gone = add(window, "AXButton", {{"AXTitle", ax::Text{"Gone"}}});
  sax::vanish(gone);
  sax::set(window, "AXTitle", ax::Text{repeat("long title ", 100000)});
  auto j = outline();
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["window"].get<std::string>().size(), 140u + 3);  // 140 characters and "…"
}

TEST_F(Outline, SlowElementsMeetTheWalksDeadline) {
  // Reading all the buttons would take at least 100 x 0.2 = 20 s, well past the 13 s allowed
  // below.
  for (int i = 0; i < 100; ++i) sax::answer_after(add(window, "AXButton", {{"AXTitle", ax::Text{"b"}}}), 200ms);
  clock->set_auto_advance(true);
  auto j = outline();
  EXPECT_EQ(j["truncated"], true);
  EXPECT_LT(j["controls"].size(), 100u);
  EXPECT_LE(elapsed(), 10s + 3s);
}

TEST_F(Outline, NumbersAsPlainDecimals) {
  struct Case {
    double value;
    std::optional<std::string> text;
  } cases[] = {{50, "50"},
               {0.25, "0.25"},
               {-3.5, "-3.5"},
               {-0.0, "0"},
               {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"},
               {std::numeric_limits<double>::infinity(), std::nullopt},
               {std::nan(""), std::nullopt}};
  // Large and small values are written out without an exponent, and -0.0 loses its sign. Infinity
  // and NaN give no text, which fits the slider named Broken above, whose entry has no value.
  for (const auto& c : cases) EXPECT_EQ(ui::plain_number(c.value), c.text) << c.value;
}

}  // namespace

namespace {

TEST_F(Outline, ABrokenMarkKeepsTheHandsBusy) {
  add(window, "AXButton", {{"AXTitle", ax::Text{"Send"}}});
  EXPECT_EQ(outline()["generation"], 1);
  // This is the state the tool itself works on, so a mark set here is seen by the next call.
  auto memory = shell.app->state<ui::Memory>();
  ASSERT_TRUE(memory);
  {
    // The braces release the lock before the calls below, which work on the same memory.
    std::lock_guard lock(memory->last_mu);
    memory->last_broken = true;
  }
  for (int i = 0; i < 2; ++i) {
    auto a = call("mac_ui_outline");
    EXPECT_EQ(a.ok() ? "" : a.error(), "Velk's hands are busy.");
  }
  // The generations still moved on; the kept outline is the first one.
  std::lock_guard lock(memory->last_mu);
  ASSERT_TRUE(memory->last);
  EXPECT_EQ(memory->last->generation, 1u);
  // The first outline took number 1 and the two refused calls took 2 and 3, so a refused call uses
  // up its number.
  EXPECT_EQ(memory->next_generation, 3u);
}

TEST_F(Outline, TheScrollBarOfTheNearestScrollArea) {
  const auto area = add(window, "AXScrollArea");
  const auto bar = sax::add_element(kAppPid, "AXScrollBar");
  // The bar is known only through this attribute and is not among the area's children.
  sax::set(area, "AXVerticalScrollBar", sax::Ref{bar});
  NodeId at = area;
  std::vector<NodeId> chain;
  for (int i = 0; i < 8; ++i) {
    const auto child = add(at, i == 0 ? "AXTable" : "AXGroup");
    // The climb goes by AXParent, which add() leaves unset. After this, chain[0] is the table
    // right under the area and each later entry is one level deeper.
    sax::set(child, "AXParent", sax::Ref{at});
    chain.push_back(at = child);
  }
  // A handle of an element, reached as the program reaches one.
  const auto handle_of = [&](NodeId id) {
    // The ui helpers take an element handle and not a NodeId. Giving the node the focus and
    // reading that attribute back turns one into the other.
    sax::set(app, "AXFocusedUIElement", sax::Ref{id});
    auto got = ax::copy_attribute(*ax::application(kAppPid), "AXFocusedUIElement");
    return std::get<ax::Element>(*got.value);
  };
  // The area is the 8th element looked at from chain[6], the 9th from chain[7].
  auto found = ui::scroll_bar(handle_of(chain[6]));
  ASSERT_TRUE(found);
  EXPECT_EQ(sax::id_of(*found), bar);
  EXPECT_FALSE(ui::scroll_bar(handle_of(chain[7])).has_value());
  // From chain[4] the area would be the sixth element looked at and so within reach. The failed
  // read at chain[2] ends the climb with no result.
  sax::fail_read(chain[2], "AXParent", ax::Error::CannotComplete);
  EXPECT_FALSE(ui::scroll_bar(handle_of(chain[4])).has_value());
}

TEST_F(Outline, MenuOptions) {
  const auto popup = add(window, "AXPopUpButton");
  const auto menu = add(popup, "AXMenu");
  const auto focus = [&] {
    sax::set(app, "AXFocusedUIElement", sax::Ref{popup});
    auto got = ax::copy_attribute(*ax::application(kAppPid), "AXFocusedUIElement");
    return std::get<ax::Element>(*got.value);
  };
  const auto set_items = [&](std::vector<std::string> titles) {
    // add() appends, so the old items have to go first or they would be searched as well.
    sax::set(menu, "AXChildren", sax::RefList{});
    std::vector<NodeId> ids;
    for (const auto& t : titles) ids.push_back(add(menu, "AXMenuItem", {{"AXTitle", ax::Text{t}}}));
    return ids;
  };
  auto ids = set_items({"Larger", "large"});
  // Spaces and case are ignored, and a full match wins over the partial match that comes before
  // it. The search stops there, so titles holds only what was read ahead of the match.
  auto found = ui::menu_option(focus(), " Large ");
  ASSERT_TRUE(found.item);
  EXPECT_EQ(sax::id_of(*found.item), ids[1]);
  EXPECT_EQ(found.titles, (std::vector<std::string>{"Larger"}));
  ids = set_items({"Small", "Larger", "Largest"});
  // No title matches in full, so all three are read before the first partial match, "Larger", is
  // taken. With no match at all the titles are still returned.
  found = ui::menu_option(focus(), "lar");
  ASSERT_TRUE(found.item);
  EXPECT_EQ(sax::id_of(*found.item), ids[1]);
  EXPECT_EQ(found.titles, (std::vector<std::string>{"Small", "Larger", "Largest"}));
  found = ui::menu_option(focus(), "huge");
  EXPECT_FALSE(found.item);
  EXPECT_EQ(found.titles.size(), 3u);
}

}  // namespace
