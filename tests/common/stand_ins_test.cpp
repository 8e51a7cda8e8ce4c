// The reset the tests' main runs before every test puts each control back.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/programs.h"
#include "common/stand_in/programs.h"
#include "platform/accessibility.h"
#include "platform/app_bundle.h"
#include "platform/data_detector.h"
#include "platform/key_events.h"
#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "platform/linux/stand_in/data_detector.h"
#include "platform/linux/stand_in/key_events.h"
#include "platform/linux/stand_in/opener.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/opener.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/running_apps.h"
#include "platform/screens.h"
#include "stand_ins.h"

namespace {

namespace ps = platform::stand_in;

TEST(StandIns, ResetAllPutsEveryControlBack) {
  // Taken before the override, so that the check after the reset compares with the real path.
  const auto executable = platform::running_executable();
  const auto node = ps::ax::add_element(9, "AXButton");
  ps::set_running_executable("/elsewhere/velk");
  ps::script_detector({.language = "fr"});
  // "fr" for an English word shows that the script answered, so the change took hold before the
  // reset is judged.
  ASSERT_EQ(platform::dominant_language("hello"), "fr");
  ps::refuse_key_monitors(true, true);
  // Posted before failures are switched on, so there is both a key to clear and a failure to lift.
  ASSERT_TRUE(platform::post_key_press(9, 0));
  ps::fail_key_events(true);
  ASSERT_TRUE(platform::open_url("https://velk.app/").ok());
  ps::copy_to_general({{"public.utf8-plain-text", "x"}});
  ps::set_grants({.accessibility = true});
  ASSERT_TRUE(platform::request_accessibility_trust());
  ps::set_grants({});
  ASSERT_FALSE(platform::request_accessibility_trust());
  // Trust is left on, so when it reads false below, only the reset can have taken it away.
  ps::set_grants({.accessibility = true});
  ps::set_workspace({{.pid = 9}});
  ps::set_front(9);
  ps::set_own_pid(1);
  ps::set_screens({});
  ps::fail_pointer_event(true);
  ps::fail_display_list(true);
  actions::programs::stand_in::override_path("sh", "/stub/sh");

  stand_in::reset_all();

  // The node was handed out before the reset, and a stale one has to give nothing.
  EXPECT_FALSE(ps::ax::get(node, "AXRole"));
  EXPECT_EQ(platform::running_executable(), executable);
  EXPECT_EQ(ps::detector_calls().tagger, 0u);
  (void)platform::dominant_language("hello");
  EXPECT_EQ(ps::detector_calls().tagger, 0u);  // the Linux tagger answered, not the script
  const auto monitor = platform::add_local_key_monitor(platform::kKeyDownMask, [](const platform::KeyEvent&) {});
  EXPECT_TRUE(monitor);
  // EXPECT_TRUE does not stop the test, hence the guard before the value is read. The monitor is
  // taken off again so that it does not outlive the test.
  if (monitor) platform::remove_key_monitor(*monitor);
  // Has to be read before the next press is posted.
  EXPECT_TRUE(ps::posted_keys().empty());
  EXPECT_TRUE(platform::post_key_press(9, 0));
  EXPECT_TRUE(ps::opened_urls().empty());
  EXPECT_TRUE(platform::general_types().empty());
  EXPECT_FALSE(platform::accessibility_trusted());
  EXPECT_EQ(ps::accessibility_prompts(), 0);
  EXPECT_TRUE(platform::running_apps().empty());
  EXPECT_FALSE(platform::frontmost_app());
  EXPECT_EQ(platform::own_pid(), ::getpid());
  // The default is one screen, not the empty list set above.
  EXPECT_EQ(platform::screens().size(), 1u);
  EXPECT_TRUE(platform::event_pointer());
  EXPECT_TRUE(platform::active_display_bounds());
  EXPECT_EQ(actions::programs::sh(), "/bin/sh");
}

}  // namespace
