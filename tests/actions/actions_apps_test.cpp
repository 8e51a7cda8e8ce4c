/*
 * Checks the actions that hide, show and quit apps against a made-up workspace, with no real app
 * touched. Each test sends a command by name through `outcome`, which gives the answer as JSON
 * text or as "error: ..." text, and then looks at the workspace for what really changed. The
 * workspace is set afresh before each test, but the calls within one test build on each other, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "actions_support.h"
#include "platform/linux/stand_in/running_apps.h"

using actions_support::ActionsScene;

namespace {

// Set as the program's own pid and given to the Velk entry, which is how the actions can tell that
// an app is the program itself.
constexpr pid_t kOwn = 77;

}  // namespace

class Apps : public ActionsScene {
 protected:
  void SetUp() override {
    ActionsScene::SetUp();
    platform::stand_in::set_own_pid(kOwn);
    // The odd entries each serve a case: Agent has another activation policy, Old is hidden from
    // the start, and pid 16 has no name to list.
    platform::stand_in::set_workspace({
        {.pid = 10, .bundle_id = "com.apple.finder", .bundle_path = "/System/Finder.app", .name = "Finder"},
        {.pid = 11, .bundle_id = "com.apple.Safari", .bundle_path = "/Applications/Safari.app", .name = "Safari"},
        {.pid = 12, .bundle_id = "com.x.notes", .bundle_path = "/Applications/Notes.app", .name = "Notes"},
        {.pid = 13, .bundle_id = "com.x.notes2", .bundle_path = "/Applications/Notes Pro.app", .name = "Notes Pro"},
        {.pid = 14, .bundle_id = "com.x.agent", .name = "Agent", .activation_policy = 1},
        {.pid = 15, .bundle_id = "com.x.old", .name = "Old", .hidden = true},
        {.pid = 16, .bundle_id = "com.x.anon"},
        {.pid = kOwn, .bundle_id = "com.velkos.app", .bundle_path = "/Applications/Velk.app", .name = "Velk"},
    });
    platform::stand_in::set_front(11);
  }
  // Pids come in the order of running_apps, and the expected lists rely on that order.
  std::vector<pid_t> hidden() {
    std::vector<pid_t> pids;
    for (const auto& a : platform::running_apps())
      if (a.hidden) pids.push_back(a.pid);
    return pids;
  }
};

TEST_F(Apps, HideOneApp) {
  // The rows run in order on one workspace and their hides add up. A blank name means the app in
  // front, here Safari. Case is ignored, but the whole name must match: "note" finds neither Notes
  // nor Notes Pro.
  const struct {
    const char* name;
    std::string outcome;
  } cases[] = {
      {"finder", "\"Hid Finder.\""},
      {"  ", "\"Hid Safari.\""},
      {"notes", "\"Hid Notes.\""},
      {"note", "error: note is not open."},
      {"Velk", "error: That's Velk herself."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("mac_hide_app", {{"name", c.name}}), c.outcome) << c.name;
  // 15 was hidden before the test; the other three come from the rows that succeeded.
  EXPECT_EQ(hidden(), (std::vector<pid_t>{10, 11, 12, 15}));
  platform::stand_in::refuse_requests(13, true);
  EXPECT_EQ(outcome("mac_hide_app", {{"name", "notes pro"}}), "error: Notes Pro didn't hide.");
  platform::stand_in::set_front(kOwn);
  EXPECT_EQ(outcome("mac_hide_app", {{"name", ""}}), "error: That's Velk herself.");
  platform::stand_in::set_front(std::nullopt);
  EXPECT_EQ(outcome("mac_hide_app", {{"name", ""}}), "error: There is no app in front.");
}

TEST_F(Apps, HideOthersKeepsOneAndListsWhatItHid) {
  platform::stand_in::refuse_requests(12, true);
  // Safari is kept as the app in front. Notes refused, Old was hidden already, and Agent and Velk
  // are left alone. Pid 16 is hidden too, as the next check shows, but has no name to appear in
  // the answer.
  EXPECT_EQ(outcome("mac_hide_others"), R"(["Finder","Notes Pro"])");
  EXPECT_EQ(hidden(), (std::vector<pid_t>{10, 13, 15, 16}));
  EXPECT_EQ(outcome("mac_show_all"), R"(["Finder","Notes Pro","Old"])");
  EXPECT_EQ(hidden(), std::vector<pid_t>{});
  EXPECT_EQ(outcome("mac_show_all"), "[]");

  // An unknown app to keep is an error before anything is hidden, as the empty list after it
  // proves.
  EXPECT_EQ(outcome("mac_hide_others", {{"keep", " Nobody "}}), "error: Nobody is not open.");
  EXPECT_EQ(hidden(), std::vector<pid_t>{});
  platform::stand_in::set_front(kOwn);
  // With Velk in front and nothing named to keep, Safari is hidden as well. Notes still refuses,
  // so it is missing from the answer.
  EXPECT_EQ(outcome("mac_hide_others", {{"keep", nullptr}}), R"(["Finder","Safari","Notes Pro","Old"])");
  EXPECT_EQ(outcome("mac_hide_others", {{"keep", "safari"}}), "[]");
}

TEST_F(Apps, QuitAsksAndDoesNotWait) {
  EXPECT_EQ(outcome("mac_quit_app", {{"name", "finder"}}), "error: Finder stays open: it is the desktop itself.");
  EXPECT_EQ(outcome("mac_quit_app", {{"name", "velk"}}), "error: That's Velk herself: quit her from the menu bar.");
  EXPECT_EQ(outcome("mac_quit_app", {{"name", "NOTES"}}),
            "\"Asked Notes to quit; it saves or asks about unsaved work itself.\"");
  platform::stand_in::refuse_requests(11, true);
  EXPECT_EQ(outcome("mac_quit_app", {{"name", "safari"}}), "error: Safari didn't take the request to quit.");
  EXPECT_EQ(outcome("mac_quit_app", {{"name", "Note"}}), "error: Note is not open.");
  // Only Notes was really asked: the refusals for Finder and Velk come before any request, and
  // Safari's refused one is not recorded.
  EXPECT_EQ(platform::stand_in::terminate_requests(), std::vector<pid_t>{12});
}
