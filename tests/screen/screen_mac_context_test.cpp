/*
 * Exercises mac_context, which describes what the user has in front: the app, its window title,
 * the focused role, the selected text and, on request, the element under the pointer with its
 * address. The fixture supplies a simulated window and field, and under_pointer adds a chain of
 * elements linked from child to parent. Whatever cannot be read becomes null in the answer while
 * the call itself succeeds. The app's name does not come from the accessibility tree, so it stays
 * even when the grant is missing or the app hangs.
 */
#include <gtest/gtest.h>

#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// Notes in front with a focused window and a focused text field.
class MacContext : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    window = sax::add_element(kAppPid, "AXWindow");
    field = sax::add_element(kAppPid, "AXTextArea");
    sax::set(app, "AXFocusedWindow", sax::Ref{window});
    sax::set(app, "AXFocusedUIElement", sax::Ref{field});
    sax::set(window, "AXTitle", ax::Text{"Shopping"});
    // The spaces at both ends must be gone from the answer, which is "milk".
    sax::set(field, "AXSelectedText", ax::Text{" milk "});
    // This point lies inside the 10 by 10 square at 100, 200 where under_pointer places its first
    // element.
    platform::stand_in::set_pointer({100.5f, 200.25f});
  }

  // An element under the pointer, with ancestors above it.
  std::vector<NodeId> under_pointer(size_t depth) {
    // The chain runs from the innermost element outwards: chain[0] alone has a place on the
    // screen, and the others are reached through AXParent. The last has no parent. The depth must
    // be at least 1, because chain[0] is used without a check.
    std::vector<NodeId> chain;
    for (size_t i = 0; i < depth; ++i) chain.push_back(sax::add_element(kAppPid, "AXGroup"));
    for (size_t i = 0; i + 1 < depth; ++i) sax::set(chain[i], "AXParent", sax::Ref{chain[i + 1]});
    sax::place(chain[0], {100, 200, 10, 10});
    return chain;
  }

  // The scene checks after each call that no element was kept.
  tk::Json context(bool pointer) { return answer("mac_context", {{"pointer", pointer}}); }

  NodeId app = 0, window = 0, field = 0;
};

TEST_F(MacContext, ReadsTheFrontAppsWindowFieldAndSelection) {
  trust(true, true);
  EXPECT_EQ(
      context(false).dump(),
      R"({"appName":"Notes","bundleId":"com.example.notes","windowTitle":"Shopping","focusedRole":"AXTextArea",)"
      R"("secureField":false,"selection":"milk","pointer":null,"pointerUrl":null,"accessibility":true,"screenRecording":true})");
}

TEST_F(MacContext, TheGateKeepsTheAccessibilityPartEmpty) {
  // With an element really under the pointer, the nulls below come from the gate and not from an
  // empty scene.
  under_pointer(1);
  // The grant is checked apart from the rest, because a closed gate does not always mean a missing
  // grant: it is also closed while the own window is in front.
  const auto check_gated = [&](const tk::Json& j, bool trusted) {
    for (const char* key : {"windowTitle", "focusedRole", "selection", "pointer", "pointerUrl"})
      EXPECT_TRUE(j[key].is_null()) << key;
    EXPECT_EQ(j["secureField"], false);
    EXPECT_EQ(j["accessibility"], trusted);
  };
  trust(false);
  auto j = context(true);
  check_gated(j, false);
  EXPECT_EQ(j["appName"], "Notes");
  EXPECT_EQ(j["bundleId"], "com.example.notes");
  // Without the grant the app element is not asked anything at all, so this is stricter than
  // finding nulls in the answer.
  EXPECT_EQ(sax::messages(app), 0u);

  trust(true);
  platform::stand_in::set_front(kOwnPid);
  j = context(true);
  check_gated(j, true);
  // The own app is named like any other, but its window and fields are left unread.
  EXPECT_EQ(j["appName"], "Velk");
  EXPECT_EQ(j["bundleId"], "com.velkos.app");

  platform::stand_in::set_front(std::nullopt);
  j = context(true);
  check_gated(j, true);
  // With no app in front even the name and bundle id are null, though the grant is still reported.
  EXPECT_TRUE(j["appName"].is_null());
  EXPECT_TRUE(j["bundleId"].is_null());
}

TEST_F(MacContext, PasswordFieldHidesItsSelectionOnly) {
  sax::set(field, "AXSubrole", ax::Text{"AXSecureTextField"});
  sax::set(field, "AXRole", ax::Text{"AXTextField"});
  sax::set(field, "AXSelectedText", ax::Text{"hunter2"});
  sax::set(field, "AXTitle", ax::Text{"Password"});
  // The field is made large enough to cover the pointer, so it is the focused element and the one
  // under the pointer at once.
  sax::place(field, {0, 0, 1000, 1000});
  size_t selected_reads = 0;
  // Counts how often the selected text is asked for. The count must stay 0, so the secret is not
  // even fetched, as opposed to being fetched and then dropped.
  sax::on_message(field, [&](const std::string& name) { selected_reads += name == "AXSelectedText"; });
  const auto j = context(true);
  EXPECT_EQ(j["secureField"], true);
  EXPECT_TRUE(j["selection"].is_null());
  EXPECT_EQ(j["focusedRole"], "AXTextField");
  EXPECT_EQ(j["windowTitle"], "Shopping");
  EXPECT_EQ(j["pointer"], "AXTextField \"Password\"");
  EXPECT_EQ(selected_reads, 0u);
}

TEST_F(MacContext, SelectionAndTitleFollowTheirOwnRules) {
  struct Case {
    const char* name;
    sax::Value selected;
    sax::Value title;
    tk::Json selection;
    tk::Json window_title;
  };
  // Limits count characters: 4001 letters and 4001 emoji are both cut to 4000 plus an ellipsis,
  // and exactly 4000 stay whole. A title is cut at 200. The selection keeps its inner line breaks,
  // while a break in a title becomes a space. Text of nothing but white space, the wide space and
  // line separator included, gives null, and so does attributed text.
  const std::vector<Case> cases = {
      {"4001", ax::Text{repeat("a", 4001)}, ax::Text{"t"}, repeat("a", 4000) + "\u2026", "t"},
      {"4000", ax::Text{repeat("a", 4000)}, ax::Text{"t"}, repeat("a", 4000), "t"},
      {"4001 emoji", ax::Text{repeat("\U0001F600", 4001)}, ax::Text{"t"}, repeat("\U0001F600", 4000) + "\u2026", "t"},
      {"blank", ax::Text{" \n\u3000"}, ax::Text{"t"}, nullptr, "t"},
      {"three lines", ax::Text{"\n one\n  two \nthree\n"}, ax::Text{"a\nb"}, "one\n  two \nthree", "a b"},
      {"title 250", ax::Text{"x"}, ax::Text{repeat("w", 250)}, "x", repeat("w", 200) + "\u2026"},
      {"blank title", ax::Text{"x"}, ax::Text{"\u2028 "}, "x", nullptr},
      {"attributed", ax::AttributedText{"x"}, ax::AttributedText{"t"}, nullptr, nullptr},
      {"unpaired surrogate", sax::Text16{u"\xDC00 ok"}, ax::Text{"t"}, "\uFFFD ok", "t"},
  };
  for (const auto& c : cases) {
    // Both attributes are set for each case, so nothing of the case before shows through.
    sax::set(field, "AXSelectedText", c.selected);
    sax::set(window, "AXTitle", c.title);
    const auto j = context(false);
    EXPECT_EQ(j["selection"], c.selection) << c.name;
    EXPECT_EQ(j["windowTitle"], c.window_title) << c.name;
  }
}

TEST_F(MacContext, MissingWindowAndFocusLeaveTheirKeysNull) {
  sax::unset(app, "AXFocusedWindow");
  // Two ways of having nothing are tried together: the window attribute is not there, and the
  // focus attribute holds a missing value.
  sax::set(app, "AXFocusedUIElement", sax::Missing{});
  auto j = context(false);
  EXPECT_TRUE(j["windowTitle"].is_null());
  EXPECT_TRUE(j["focusedRole"].is_null());
  EXPECT_TRUE(j["selection"].is_null());
  EXPECT_EQ(j["secureField"], false);
  // A focused "element" that is not one.
  sax::set(app, "AXFocusedUIElement", ax::Text{"AXTextArea"});
  // The text names a real role, but the value is not an element, so it must not be taken for one.
  j = context(false);
  EXPECT_TRUE(j["focusedRole"].is_null());
}

TEST_F(MacContext, PointerTakesTheFirstOfFourElementsWithAText) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<NodeId>&)> scene;
    tk::Json pointer, url;
  };
  // The walk starts at chain[0], goes up through the parents and stops at the first of four
  // elements that has a text. Role and address are then taken from that same element.
  const std::vector<Case> cases = {
      {"button",
       [](auto& c) {
         sax::set(c[0], "AXRoleDescription", ax::Text{"button"});
         sax::set(c[0], "AXTitle", ax::Text{"Send"});
       },
       "button \"Send\"", nullptr},
      {"link",
       [](auto& c) {
         sax::set(c[0], "AXRoleDescription", ax::Text{"link"});
         sax::set(c[0], "AXValue", ax::Text{"Docs"});
         sax::set(c[0], "AXURL", ax::Url{"https://example.com/docs"});
       },
       "link \"Docs\"", "https://example.com/docs"},
      {"parent's title and address",
       [](auto& c) {
         // The child has an address but no text, so the parent answers and the child's address is
         // left out.
         sax::set(c[0], "AXURL", ax::Url{"https://child.example"});
         sax::set(c[1], "AXRoleDescription", ax::Text{"link"});
         sax::set(c[1], "AXDescription", ax::Text{"Parent"});
         sax::set(c[1], "AXURL", ax::Url{"https://parent.example"});
       },
       "link \"Parent\"", "https://parent.example"},
      {"parent without address drops the child's",
       [](auto& c) {
         // The element that has the text has no address, and the answer is null instead of
         // borrowing the child's.
         sax::set(c[0], "AXURL", ax::Url{"https://child.example"});
         sax::set(c[1], "AXHelp", ax::Text{"Helps"});
       },
       "AXGroup \"Helps\"", nullptr},
      {"fourth has the text", [](auto& c) { sax::set(c[3], "AXTitle", ax::Text{"Top"}); }, "AXGroup \"Top\"", nullptr},
      {"fifth is never read",
       [](auto& c) {
         // Index 4 is the fifth element, one too far. The fourth has an address but no text, which
         // is not enough to be chosen.
         sax::set(c[4], "AXTitle", ax::Text{"Too far"});
         sax::set(c[3], "AXURL", ax::Url{"https://x.example"});
       },
       nullptr, nullptr},
      {"no role at all",
       [](auto& c) {
         // With neither a role description nor a role, the word "element" stands in.
         sax::unset(c[0], "AXRole");
         sax::set(c[0], "AXTitle", ax::Text{"Thing"});
       },
       "element \"Thing\"", nullptr},
      {"301 characters", [](auto& c) { sax::set(c[0], "AXTitle", ax::Text{repeat("\U0001F600", 301)}); },
       "AXGroup \"" + repeat("\U0001F600", 300) + "\u2026\"", nullptr},
      {"title order",
       [](auto& c) {
         // A blank title and a value that is a number are both passed over, and the description is
         // taken ahead of the help text.
         sax::set(c[0], "AXTitle", ax::Text{"  "});
         sax::set(c[0], "AXValue", ax::Number{3});
         sax::set(c[0], "AXDescription", ax::Text{"Desc"});
         sax::set(c[0], "AXHelp", ax::Text{"Help"});
       },
       "AXGroup \"Desc\"", nullptr},
      {"parent unreadable", [](auto& c) { sax::fail_read(c[0], "AXParent", ax::Error::CannotComplete); }, nullptr,
       nullptr},
      {"vanishes mid-walk",
       [](auto& c) {
         sax::set(c[2], "AXTitle", ax::Text{"Gone"});
         // The second element disappears as soon as it is asked something, so the text on the
         // third is never reached. The id is copied into the handler, which stays registered after
         // this function has returned.
         sax::on_message(c[1], [id = c[1]](const std::string&) { sax::vanish(id); });
       },
       nullptr, nullptr},
      {"role changes between reads",
       [](auto& c) {
         sax::set(c[0], "AXTitle", ax::Text{"Now"});
         sax::on_message(c[0], [id = c[0]](const std::string& name) {
           // The role changes at the moment the title is asked for. The new role in the answer
           // shows that the role is read after the title.
           if (name == "AXTitle") sax::set(id, "AXRole", ax::Text{"AXButton"});
         });
       },
       "AXButton \"Now\"", nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tree, since handlers and vanished elements would disturb the next
    // one.
    sax::reset();
    SetUp();
    // Five elements are needed, one more than the walk may look at.
    const auto chain = under_pointer(5);
    c.scene(chain);
    const auto j = context(true);
    EXPECT_EQ(j["pointer"], c.pointer) << c.name;
    EXPECT_EQ(j["pointerUrl"], c.url) << c.name;
  }
}

TEST_F(MacContext, PointerNullWhenItCannotBeFound) {
  under_pointer(1);
  // This second element lies at the same place as the first, and its title in the answer shows
  // that the later one is found.
  sax::set(under_pointer(1)[0], "AXTitle", ax::Text{"Top"});
  EXPECT_EQ(context(true)["pointer"], "AXGroup \"Top\"");
  EXPECT_TRUE(context(false)["pointer"].is_null());
  platform::stand_in::fail_pointer_event(true);
  EXPECT_TRUE(context(true)["pointer"].is_null());
  // Each failure is switched off before the next is switched on, so every null has a single cause.
  platform::stand_in::fail_pointer_event(false);
  sax::fail_system_wide(true);
  EXPECT_TRUE(context(true)["pointer"].is_null());
  sax::fail_system_wide(false);
  sax::fail_element_at(ax::Error::NoValue);
  EXPECT_TRUE(context(true)["pointer"].is_null());
  sax::fail_element_at(std::nullopt);
  // No element covers this point.
  platform::stand_in::set_pointer({5000, 5000});
  EXPECT_TRUE(context(true)["pointer"].is_null());
}

TEST_F(MacContext, OnlyTheNamedElementsGetTheShortTimeout) {
  const auto chain = under_pointer(2);
  // The text sits on the parent, so the walk does go up one step; the parent still gets no timeout
  // of its own, and neither do the window and the field.
  sax::set(chain[1], "AXTitle", ax::Text{"t"});
  context(true);
  const auto set = sax::timeouts_set();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0], (std::pair<NodeId, float>{app, 0.25f}));
  EXPECT_EQ(set[1], (std::pair<NodeId, float>{0, 0.25f}));  // the system-wide element
  EXPECT_EQ(set[2], (std::pair<NodeId, float>{chain[0], 0.25f}));
  // The short time set on the system-wide element is the default for the process, which covers the
  // elements that were not given their own.
  EXPECT_FLOAT_EQ(sax::default_timeout(), 0.25f);
}

TEST_F(MacContext, AHangingAppCostsItsTimeoutsAndTheReadGoesOn) {
  // The timeouts pass on the scene's clock, so the test does not wait for them.
  clock->set_auto_advance(true);
  sax::app_hangs(kAppPid, true);
  const auto j = context(false);
  EXPECT_EQ(j["appName"], "Notes");
  EXPECT_TRUE(j["windowTitle"].is_null());
  EXPECT_TRUE(j["focusedRole"].is_null());
  // Two questions to the app element, each waiting its 0.25 s.
  EXPECT_EQ(elapsed(), std::chrono::milliseconds(500));

  // An app that answers slowly but in time is read.
  sax::app_hangs(kAppPid, false);
  // 100 ms for an answer is below the 0.25 s timeout, so the title arrives.
  sax::app_answers_after(kAppPid, std::chrono::milliseconds(100));
  EXPECT_EQ(context(false)["windowTitle"], "Shopping");
}

TEST_F(MacContext, AVanishedAppGivesNullsNotErrors) {
  sax::vanish_app(kAppPid);
  const auto j = context(true);
  // The name survives because the list of running apps still holds the entry; what has vanished is
  // the accessibility tree.
  EXPECT_EQ(j["appName"], "Notes");
  EXPECT_TRUE(j["windowTitle"].is_null());
  EXPECT_TRUE(j["pointer"].is_null());
  // One step worse: not even the element for the app can be made, and the answer is still null and
  // no error.
  sax::fail_application(true);
  EXPECT_TRUE(context(false)["focusedRole"].is_null());
}

}  // namespace
