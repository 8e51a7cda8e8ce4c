#include <gtest/gtest.h>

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

constexpr pid_t kCenter = 88;

// The Notification Center runs, with one window.
class Banners : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    // set_workspace takes a whole list, so the scene's own apps are read first and kept.
    auto apps = platform::running_apps();
    apps.push_back({.pid = kCenter, .bundle_id = "com.apple.notificationcenterui", .name = "Notification Center"});
    platform::stand_in::set_workspace(apps);
    center = sax::add_app(kCenter);
    window = sax::add_element(kCenter, "AXWindow");
    sax::set(center, "AXWindows", sax::RefList{{window}});
  }
  NodeId add(NodeId parent, const std::string& role, std::vector<std::pair<std::string, sax::Value>> attrs = {}) {
    const NodeId n = sax::add_element(kCenter, role);
    for (auto& [k, v] : attrs) sax::set(n, k, v);
    // Appends by reading the child list and writing it back, which keeps children in the order of
    // the calls. The list does not exist until the first child is added.
    auto kids = sax::get(parent, "AXChildren");
    sax::RefList list = kids ? std::get<sax::RefList>(*kids) : sax::RefList{};
    list.ids.push_back(n);
    sax::set(parent, "AXChildren", list);
    return n;
  }
  NodeId banner(NodeId parent, std::optional<std::string> description, std::vector<std::string> texts,
                const std::string& subrole = "AXNotificationCenterBanner") {
    const auto b = add(parent, "AXGroup", {{"AXSubrole", ax::Text{subrole}}});
    if (description) sax::set(b, "AXDescription", ax::Text{*description});
    // The texts sit one level deeper, so a reader that looked just at a banner's direct children
    // would find none.
    const auto inner = add(b, "AXGroup");
    for (const auto& t : texts) add(inner, "AXStaticText", {{"AXValue", ax::Text{t}}});
    return b;
  }

  NodeId center = 0, window = 0;
};

TEST_F(Banners, LastFirstTextsInOrder) {
  banner(window, "Mail, Ann", {"Lunch?", "See you at noon", "Lunch?"});
  banner(window, std::nullopt, {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
         "AXNotificationCenterAlert");
  banner(window, "Messages", {repeat("a", 600), "two\nlines"});
  banner(window, std::nullopt, {});
  // The lookalike's subrole merely begins like a banner's, so it is no entry itself, but the
  // search still goes down into it.
  const auto longer = add(window, "AXGroup", {{"AXSubrole", ax::Text{"AXNotificationCenterBannerish"}}});
  banner(longer, "Nested", {"below a lookalike"});
  auto j = answer("mac_banners");
  // Five banners give four entries, as the one with neither description nor text is left out. The
  // repeated "Lunch?" appears once.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].dump(), R"({"description":"Nested","texts":["below a lookalike"]})");
  EXPECT_EQ(j[1]["texts"][0], repeat("a", 500) + "\u2026");
  EXPECT_EQ(j[1]["texts"][1], "two lines");
  EXPECT_EQ(j[2]["texts"].size(), 8u);
  EXPECT_EQ(j[2]["texts"][7], "eight");
  EXPECT_TRUE(j[2]["description"].is_null());
  EXPECT_EQ(j[3].dump(), R"({"description":"Mail, Ann","texts":["Lunch?","See you at noon"]})");
}

TEST_F(Banners, TwelveAtMost) {
  // Entries run from b13 down to b2, so the cap drops the two oldest.
  for (int i = 0; i < 14; ++i) banner(window, "b" + std::to_string(i), {});
  auto j = answer("mac_banners");
  ASSERT_EQ(j.size(), 12u);
  EXPECT_EQ(j[0]["description"], "b13");
  EXPECT_EQ(j[11]["description"], "b2");
}

TEST_F(Banners, TheProbe) {
  const auto outer = banner(window, std::nullopt, {});
  banner(outer, "inner", {"x"}, "AXNotificationCenterNotification");
  add(window, "AXGroup", {{"AXSubrole", ax::Text{"AXOther"}}});
  // The outer banner counts although it is empty, and the nested one counts too. AXOther is listed
  // but not counted. Parents come before their children.
  EXPECT_EQ(answer("mac_banners_probe").dump(),
            R"({"running":true,"onScreen":2,"subroles":["AXOther","AXNotificationCenterBanner",)"
            R"("AXNotificationCenterNotification"]})");
  trust(false);
  EXPECT_EQ(answer("mac_banners").dump(), "[]");
  EXPECT_EQ(answer("mac_banners_probe").dump(), R"({"running":true,"onScreen":0,"subroles":[]})");
  trust(true);
  // The elements are still there and trust is back, so the empty answer comes from the app list
  // alone.
  platform::stand_in::set_workspace({});
  EXPECT_EQ(answer("mac_banners").dump(), "[]");
  EXPECT_EQ(answer("mac_banners_probe").dump(), R"({"running":false,"onScreen":0,"subroles":[]})");
}

TEST_F(Banners, ASlowCenterMeetsTheDeadline) {
  for (int i = 0; i < 20; ++i) sax::answer_after(banner(window, "b" + std::to_string(i), {"t"}), 200ms);
  clock->set_auto_advance(true);
  auto j = answer("mac_banners");
  // Twelve banners at 200 ms each need 2.4 s, more than the 2 s allowed, so the answer has to be a
  // partial list.
  EXPECT_LT(j.size(), 12u);
  EXPECT_LE(elapsed(), 2s);
}

}  // namespace
