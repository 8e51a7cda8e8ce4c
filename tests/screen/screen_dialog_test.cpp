/*
 * Runs the commands mac_message_waiting and mac_message_read against a simulated accessibility
 * tree. The fixture puts an app in front whose focused window is an alert with two texts and two
 * buttons, and each test reshapes that tree before asking again. Waiting answers a key or null,
 * while reading answers the words and buttons or an error text. Time comes from the scene's clock,
 * so slow elements use up simulated seconds and the deadlines can be measured exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "screen_support.h"
#include "support.h"

using testing_support::repeat;
using namespace std::chrono_literals;

namespace {

using namespace screen_support;
namespace ax = platform::ax;
using sax::NodeId;

// This is the bare error text, which read() returns in place of JSON. It is also the answer when
// the search for a sheet runs out of time.
constexpr const char* kGone = "There's no message open in the app in front any more.";

// Notes in front with an alert as its focused window.
class Dialog : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    app = sax::add_app(kAppPid);
    alert = sax::add_element(kAppPid, "AXWindow");
    sax::set(alert, "AXSubrole", ax::Text{"AXDialog"});
    // The fractions are there to show rounding in the key: x 512.4 becomes 512 and, below, height
    // 180.6 becomes 181.
    sax::set(alert, "AXPosition", ax::Point{512.4, 300});
    sax::set(alert, "AXSize", ax::Size{420, 180.6});
    sax::set(app, "AXFocusedWindow", sax::Ref{alert});
    add(alert, "AXStaticText", {{"AXValue", ax::Text{"Save changes?"}}});
    add(alert, "AXStaticText", {{"AXValue", ax::Text{"Your edits will be lost."}}});
    add(alert, "AXButton", {{"AXTitle", ax::Text{"Save"}}});
    add(alert, "AXButton", {{"AXTitle", ax::Text{"Cancel"}}});
  }
  // Reads the parent's child list, appends the new element and writes the list back, so children
  // keep the order of the calls. A parent with no list yet starts from an empty one. Just the
  // downward link is made; AXParent is not set.
  NodeId add(NodeId parent, const std::string& role, std::vector<std::pair<std::string, sax::Value>> attrs = {}) {
    const NodeId n = sax::add_element(kAppPid, role);
    for (auto& [k, v] : attrs) sax::set(n, k, v);
    auto kids = sax::get(parent, "AXChildren");
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  // Folds success and failure into one string, so a test can expect either the JSON or the error
  // text with the same comparison.
  std::string read() {
    auto a = call("mac_message_read");
    return a.ok() ? a.value().json.dump() : a.error();
  }

  NodeId app = 0, alert = 0;
};

TEST_F(Dialog, AnAlertWaitsUnderAKeyAndReads) {
  EXPECT_EQ(answer("mac_message_waiting").dump(),
            R"({"app":"Notes","bundleId":"com.example.notes","key":"501:AXDialog:512:300:420:181"})");
  EXPECT_EQ(answer("mac_message_waiting")["key"], "501:AXDialog:512:300:420:181");
  // 513.6 rounds up to 514, so an alert that has moved waits under a different key.
  sax::set(alert, "AXPosition", ax::Point{513.6, 300});
  EXPECT_EQ(answer("mac_message_waiting")["key"], "501:AXDialog:514:300:420:181");
  // A position that is no point counts as 0:0. Within a point each coordinate is judged alone: NaN
  // and 1e300 become 0, -0.2 becomes 0 without a minus sign, and -40.6 becomes -41. The size part
  // stays 420:181 throughout.
  struct Case {
    sax::Value position;
    std::string key;
  } cases[] = {{ax::Text{"x"}, "501:AXDialog:0:0:420:181"},
               {ax::Point{std::nan(""), -0.2}, "501:AXDialog:0:0:420:181"},
               {ax::Point{1e300, -40.6}, "501:AXDialog:0:-41:420:181"}};
  for (const auto& c : cases) {
    sax::set(alert, "AXPosition", c.position);
    EXPECT_EQ(answer("mac_message_waiting")["key"], c.key);
  }
  EXPECT_EQ(read(), R"({"app":"Notes","bundleId":"com.example.notes","texts":["Save changes?",)"
                    R"("Your edits will be lost."],"buttons":["Save","Cancel"]})");
}

TEST_F(Dialog, NothingIsReportedWhereItMustNotBe) {
  struct Case {
    std::string label;
    std::function<void()> setup;
  } cases[] = {
      {"no grant", [&] { trust(false); }},
      {"own window", [&] { platform::stand_in::set_front(kOwnPid); }},
      {"no message", [&] { sax::unset(alert, "AXSubrole"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Grant, front app and subrole are put back before each setup, so a null has one cause and not
    // one left over from the case before.
    trust(true);
    platform::stand_in::set_front(kAppPid);
    sax::set(alert, "AXSubrole", ax::Text{"AXDialog"});
    c.setup();
    EXPECT_TRUE(answer("mac_message_waiting").is_null());
    EXPECT_EQ(read(), kGone);
  }
}

TEST_F(Dialog, AuthenticationAgentsAreNeverLookedAt) {
  for (const char* bundle : {"com.apple.coreautha", "com.apple.loginwindow", "com.apple.SecurityAgent",
                             "com.apple.LocalAuthentication.UIAgent"}) {
    // The alert stays in place under the same pid, so a null here must come from the workspace
    // entry.
    platform::stand_in::set_workspace({{.pid = kAppPid, .bundle_id = bundle, .name = "Agent"}});
    // A null alone would not show that the agent was left in peace, because a refusal after
    // reading looks the same. The message count must not move either.
    const auto before = sax::messages(app);
    EXPECT_TRUE(answer("mac_message_waiting").is_null());
    EXPECT_EQ(read(), kGone);
    EXPECT_EQ(sax::messages(app), before) << bundle;
  }
}

TEST_F(Dialog, SheetsFormsAndPasswords) {
  // Without its subrole the window is no message itself, so the sheet among its children is what
  // gets found.
  sax::unset(alert, "AXSubrole");
  const auto sheet = add(alert, "AXSheet");
  add(sheet, "AXStaticText", {{"AXValue", ax::Text{"Save as:"}}});
  add(sheet, "AXButton", {{"AXTitle", ax::Text{"Save"}}});
  // The sheet was given no position or size, and each missing number counts as 0 in the key.
  EXPECT_EQ(answer("mac_message_waiting")["key"], "501:AXSheet:0:0:0:0");
  // A text field turns the sheet into a form: it no longer waits as a message, yet reading on
  // request still gives its words and buttons.
  const auto name = add(sheet, "AXTextField");
  EXPECT_TRUE(answer("mac_message_waiting").is_null());
  EXPECT_EQ(read(), R"({"app":"Notes","bundleId":"com.example.notes","texts":["Save as:"],"buttons":["Save"]})");
  // The secure subrole stops reading as well, and with a reason of its own instead of the text for
  // no message.
  sax::set(name, "AXSubrole", ax::Text{"AXSecureTextField"});
  EXPECT_TRUE(answer("mac_message_waiting").is_null());
  EXPECT_EQ(read(), "That message asks for a password, so Velk leaves it alone.");
}

TEST_F(Dialog, CapsOnWords) {
  // Drops the fixture's own texts and buttons, which would otherwise take up places under the
  // caps.
  sax::set(alert, "AXChildren", sax::RefList{});
  for (int i = 0; i < 25; ++i) add(alert, "AXStaticText", {{"AXValue", ax::Text{"t" + std::to_string(i)}}});
  add(alert, "AXStaticText", {{"AXValue", ax::Text{"t0"}}});
  for (int i = 0; i < 9; ++i) add(alert, "AXButton", {{"AXTitle", ax::Text{"b" + std::to_string(i)}}});
  add(alert, "AXButton");
  auto j = answer("mac_message_read");
  // Of 26 texts the first 20 are kept, so the last is t19; of the nine titled buttons the first
  // eight are kept, ending at b7.
  ASSERT_EQ(j["texts"].size(), 20u);
  EXPECT_EQ(j["texts"][19], "t19");
  ASSERT_EQ(j["buttons"].size(), 8u);
  EXPECT_EQ(j["buttons"][7], "b7");
  sax::set(alert, "AXChildren", sax::RefList{});
  add(alert, "AXStaticText", {{"AXValue", ax::Text{repeat("w", 700)}}});
  EXPECT_EQ(answer("mac_message_read")["texts"][0], repeat("w", 600) + "\u2026");
  EXPECT_TRUE(answer("mac_message_waiting").is_null());  // no button
  sax::set(alert, "AXChildren", sax::RefList{});
  add(alert, "AXButton", {{"AXTitle", ax::Text{"OK"}}});
  EXPECT_EQ(read(), "That message has no words Velk can read.");
  // Deeper than 10 levels is neither read nor tested.
  NodeId parent = alert;
  // Ten nested groups put the text eleven levels below the alert, so the answer stays what it was
  // with the button alone.
  for (int i = 0; i < 10; ++i) parent = add(parent, "AXGroup");
  add(parent, "AXStaticText", {{"AXValue", ax::Text{"too deep"}}});
  EXPECT_EQ(read(), "That message has no words Velk can read.");
}

// A document window whose sheet comes after children that each take 0.24 s
// to answer: the search for the sheet spends the same deadline as the walk.
TEST_F(Dialog, TheSearchForASheetMeetsTheDeadline) {
  // Five slow children cost 1.2 s, within both limits. Ten cost 2.4 s, past the 1.5 s of waiting
  // but within the 3 s of reading. Sixty would cost 14.4 s, so neither call reaches the sheet.
  struct Case {
    int slow;
    bool waits;
    std::string read;
  } cases[] = {
      {5, true, R"({"app":"Notes","bundleId":"com.example.notes","texts":["Sure?"],"buttons":["OK"]})"},
      {10, false, R"({"app":"Notes","bundleId":"com.example.notes","texts":["Sure?"],"buttons":["OK"]})"},
      {60, false, kGone},
  };
  clock->set_auto_advance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slow);
    sax::unset(alert, "AXSubrole");
    sax::set(alert, "AXChildren", sax::RefList{});
    for (int i = 0; i < c.slow; ++i) sax::answer_after(add(alert, "AXGroup"), 240ms);
    const auto sheet = add(alert, "AXSheet");
    add(sheet, "AXStaticText", {{"AXValue", ax::Text{"Sure?"}}});
    add(sheet, "AXButton", {{"AXTitle", ax::Text{"OK"}}});

    // The clock runs on from call to call, so each one is measured from its own start.
    auto before = clock->now();
    EXPECT_EQ(answer("mac_message_waiting").is_null(), !c.waits);
    // Checked before each child: one child's answer at most past the deadline.
    EXPECT_LE(clock->now() - before, 1500ms + 240ms);
    before = clock->now();
    EXPECT_EQ(read(), c.read);
    EXPECT_LE(clock->now() - before, 3000ms + 240ms);
  }
}

TEST_F(Dialog, ASlowMessageMeetsTheDeadline) {
  // All forty answers would take 8 s. The alert's texts and buttons come before these groups, yet
  // the answer is null: a walk cut short does not count as a waiting message.
  for (int i = 0; i < 40; ++i) sax::answer_after(add(alert, "AXGroup"), 200ms);
  clock->set_auto_advance(true);
  EXPECT_TRUE(answer("mac_message_waiting").is_null());
  EXPECT_LE(elapsed(), 2s);
}

}  // namespace
