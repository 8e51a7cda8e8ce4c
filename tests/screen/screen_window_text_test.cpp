/*
 * Checks what is read from the front window: its words in reading order, its title and its web
 * address, and where each walk of the tree gives up. The fixture puts one focused window under
 * Notes, the tests hang elements below it with add(), and read() returns the whole answer as JSON.
 * A separate command fetches only the address and has its own, shorter walk. Limits are tested on
 * both sides where possible, since a cut reading is reported through the truncated flag and not as
 * an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/window_text.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
using namespace std::chrono_literals;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// Notes in front with a focused window; elements hang under it.
class WindowText : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    window = sax::add_element(kAppPid, "AXWindow");
    sax::set(app, "AXFocusedWindow", sax::Ref{window});
    // The spaces are deliberate: the answers below expect the title trimmed to "Shopping".
    sax::set(window, "AXTitle", ax::Text{" Shopping "});
  }
  // Without a value the element has no AXValue at all, which is different from an empty one.
  // Children are read in the order they were added.
  NodeId add(NodeId parent, const std::string& role, std::optional<std::string> value = std::nullopt) {
    const NodeId n = sax::add_element(kAppPid, role);
    if (value) sax::set(n, "AXValue", ax::Text{*value});
    auto kids = sax::get(parent, "AXChildren");
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  tk::Json read() { return answer("mac_read_window"); }

  NodeId app = 0, window = 0;
};

TEST_F(WindowText, WordsInReadingOrder) {
  // Two equal texts in a row come out once. The same word further down, after "field", is kept, so
  // only neighbours are compared.
  add(window, "AXStaticText", "word");
  add(window, "AXStaticText", "word");
  // Runs of spaces, tabs and line breaks shrink to a single space, giving "two words".
  add(window, "AXStaticText", "  two \n\twords  ");
  const auto titled = add(window, "AXStaticText");
  sax::set(titled, "AXTitle", ax::Text{"by title"});
  // Neither the button's own text nor anything below it is expected in the answer.
  const auto button = add(window, "AXButton", "OK");
  add(button, "AXTextField", "inside a button");
  // A heading gives its own text and its children are read too, unlike the text field below, which
  // gives only its own.
  const auto heading = add(window, "AXHeading", "Heading");
  add(heading, "AXStaticText", "under the heading");
  const auto field = add(window, "AXTextField", "field");
  add(field, "AXStaticText", "inside a field");
  // The role merely begins like a button's, and its child is still read, so roles are compared
  // whole.
  const auto longer = add(window, "AXButtonish");
  add(longer, "AXStaticText", "word");
  const auto group = add(window, "AXGroup");
  // An element whose role can't be read is passed over, and the walk goes on to its next sibling,
  // "last".
  sax::fail_read(add(group, "AXStaticText", "unreadable"), "AXRole", ax::Error::CannotComplete);
  add(group, "AXStaticText", "last");
  EXPECT_EQ(read().dump(),
            R"({"appName":"Notes","windowTitle":"Shopping","url":null,"text":"word\ntwo words\nby title\n)"
            R"(Heading\nunder the heading\nfield\nword\nlast","truncated":false})");
}

TEST_F(WindowText, NothingToReadIsNoError) {
  add(window, "AXStaticText", "word");
  const std::string empty = R"({"appName":"Notes","windowTitle":null,"url":null,"text":"","truncated":false})";
  // Without the grant the app's name is still known; everything that needs the accessibility tree
  // comes back null or empty.
  trust(false);
  EXPECT_EQ(read().dump(), empty);
  EXPECT_EQ(answer("mac_front_link").dump(), R"({"appName":"Notes","windowTitle":null,"url":null})");
  trust(true);
  platform::stand_in::set_front(kOwnPid);
  EXPECT_EQ(read().dump(), R"({"appName":"Velk","windowTitle":null,"url":null,"text":"","truncated":false})");
  platform::stand_in::set_front(kAppPid);
  // Only the focused window counts here. The main window is not taken in its place, so the reading
  // is empty although a window with text exists.
  sax::unset(app, "AXFocusedWindow");
  sax::set(app, "AXMainWindow", sax::Ref{window});
  EXPECT_EQ(read().dump(), empty);
  platform::stand_in::set_front(std::nullopt);
  EXPECT_EQ(read().dump(), R"({"appName":null,"windowTitle":null,"url":null,"text":"","truncated":false})");
}

TEST_F(WindowText, TheCollectorsCap) {
  struct Case {
    std::vector<std::string> parts;
    size_t max;
    std::vector<std::string> kept;
    bool full;
  } cases[] = {
      {{"abc", "defghijkl"}, 10, {"abc", "defghi"}, true},
      {{"abcdefghij"}, 10, {"abcdefghij"}, false},
      {{"abcdefghij", "k"}, 10, {"abcdefghij"}, true},
      {{"\U0001F600\U0001F600\U0001F600"}, 2, {"\U0001F600\U0001F600"}, true},
      {{"a", "b", "a"}, 100, {"a", "b", "a"}, false},
      {{" ", "\u3000"}, 100, {}, false},
  };
  for (const auto& c : cases) {
    window::Collected collected{.max = c.max};
    for (const auto& p : c.parts) collected.push(p);
    EXPECT_EQ(collected.parts, c.kept);
    // Full means something was left out, not that the maximum was reached: exactly ten characters
    // in ten is not full.
    EXPECT_EQ(collected.full, c.full);
  }
}

TEST_F(WindowText, TheElementCap) {
  // The window and 4,999 texts: exactly the cap, the tree complete.
  sax::RefList list;
  // Only the first two are texts. The groups carry values as well, which must not show up in the
  // text but do use up the element count.
  for (int i = 0; i < 4999; ++i) {
    const NodeId n = sax::add_element(kAppPid, i < 2 ? "AXStaticText" : "AXGroup");
    sax::set(n, "AXValue", ax::Text{"w" + std::to_string(i)});
    list.ids.push_back(n);
  }
  sax::set(window, "AXChildren", list);
  auto j = read();
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["text"], "w0\nw1");
  // One more: cut short, the first ones kept.
  const NodeId extra = sax::add_element(kAppPid, "AXStaticText");
  sax::set(extra, "AXValue", ax::Text{"extra"});
  // The extra text goes last, as element 5,001, so it is the one that falls outside the cap.
  list.ids.push_back(extra);
  sax::set(window, "AXChildren", list);
  j = read();
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["text"].get<std::string>().find("extra"), std::string::npos);
  // Aloud takes them all.
  j = answer("mac_read_window_aloud");
  EXPECT_EQ(j["truncated"], false);
  EXPECT_NE(j["text"].get<std::string>().find("extra"), std::string::npos);
}

TEST_F(WindowText, TheTimeLimitCutsTheWalkShort) {
  // 40 texts at 100 ms each need 4 s, well over the limit, so the walk can't finish.
  for (int i = 0; i < 40; ++i) sax::answer_after(add(window, "AXStaticText", "w" + std::to_string(i)), 100ms);
  clock->set_auto_advance(true);
  auto j = read();
  EXPECT_EQ(j["truncated"], true);
  // The window at once, then 100 ms a text: the 19th read passes 1.8 s.
  const auto text = j["text"].get<std::string>();
  // w17 is the 18th text and arrives at 1.8 s, while w19 would need 2.0 s. w18 sits on the edge
  // and is left unchecked.
  EXPECT_NE(text.find("w17"), std::string::npos);
  EXPECT_EQ(text.find("w19"), std::string::npos);
}

TEST_F(WindowText, AddressesOfDocumentsAndWebAreas) {
  // This area has no address at first. That separates the two commands: the link gives up here,
  // while the full reading goes on to the second area.
  const auto area1 = add(window, "AXWebArea");
  add(area1, "AXStaticText", "page one");
  const auto area2 = add(window, "AXWebArea");
  sax::set(area2, "AXURL", ax::Url{"https://two.example/"});
  // The link stops at the first web area, though it gives no address.
  EXPECT_EQ(answer("mac_front_link").dump(), R"({"appName":"Notes","windowTitle":"Shopping","url":null})");
  EXPECT_EQ(read()["url"], "https://two.example/");

  sax::set(area1, "AXURL", ax::Url{"http://one.example/"});
  EXPECT_EQ(answer("mac_front_link")["url"], "http://one.example/");
  // A file address on the window is passed over in favour of the web area's. So is the next one, a
  // web address held as plain text and not as a URL value.
  sax::set(window, "AXDocument", ax::Url{"file:///Users/me/notes.txt"});
  EXPECT_EQ(answer("mac_front_link")["url"], "http://one.example/");
  sax::set(window, "AXDocument", ax::Text{"https://plain.example/"});
  EXPECT_EQ(answer("mac_front_link")["url"], "http://one.example/");

  sax::set(window, "AXDocument", ax::Url{"https://doc.example/"});
  // The message count shows more than the result would: once the window's document has a web
  // address, the first web area isn't even asked.
  const auto before = sax::messages(area1);
  EXPECT_EQ(answer("mac_front_link")["url"], "https://doc.example/");
  EXPECT_EQ(sax::messages(area1), before);
  EXPECT_EQ(read()["url"], "https://doc.example/");
}

TEST_F(WindowText, TheLinkWalkStopsAtEightHundred) {
  NodeId parent = window;
  // Each group is nested in the one before. With the window and 800 groups ahead of it, the web
  // area is the 802nd element on the way down.
  for (int i = 0; i < 800; ++i) parent = add(parent, "AXGroup");
  sax::set(add(parent, "AXWebArea"), "AXURL", ax::Url{"https://deep.example/"});
  EXPECT_TRUE(answer("mac_front_link")["url"].is_null());
}

TEST_F(WindowText, ALoopInTheTreeEndsAtTheCap) {
  const auto group = add(window, "AXGroup");
  add(group, "AXStaticText", "again");
  // The group becomes its own second child, after the text it already had, so a walk without a
  // limit would never end.
  sax::RefList loop{
      {sax::get(group, "AXChildren") ? std::get<sax::RefList>(*sax::get(group, "AXChildren")).ids[0] : 0, group}};
  sax::set(group, "AXChildren", loop);
  auto j = read();
  // Every pass meets the text again, but equal neighbours collapse into one, so only the flag
  // shows that the walk was cut.
  EXPECT_EQ(j["text"], "again");
  EXPECT_EQ(j["truncated"], true);
}

}  // namespace
