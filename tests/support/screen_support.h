#pragma once
// A scene for the screen tests: an empty Accessibility world, a workspace,
// grants, the clipboard and a fake clock, all put back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/key_events.h"
#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/key_posting.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/linux/stand_in/workspace.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "util/wait_clock.h"

namespace screen_support {

namespace sax = platform::stand_in::ax;

inline constexpr pid_t kAppPid = 501;
inline constexpr pid_t kOwnPid = 77;

// Waits (really, bounded) for a condition another thread brings about.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Scene : public ::testing::Test {
 public:
  void SetUp() override {
    sax::reset();
    baseline_refs = sax::live_references();
    platform::stand_in::set_own_pid(kOwnPid);
    platform::stand_in::set_workspace({
        {.pid = kAppPid, .bundle_id = "com.example.notes", .bundle_path = "/Applications/Notes.app", .name = "Notes"},
        {.pid = kOwnPid, .bundle_id = "com.velkos.app", .bundle_path = "/Applications/Velk.app", .name = "Velk"},
    });
    platform::stand_in::set_front(kAppPid);
    trust(true);
    platform::stand_in::reset_general(100);
    platform::stand_in::clear_posted_keys();
    platform::stand_in::fail_event_source(false);
    platform::stand_in::fail_key_events(false);
    platform::stand_in::on_key_posted({});
    platform::stand_in::fail_pointer_event(false);
    platform::stand_in::fail_display_list(false);
    platform::stand_in::reset_screens();
    platform::stand_in::reset_accessibility_prompts();
  }

  void TearDown() override {
    platform::stand_in::on_key_posted({});
    platform::stand_in::on_general_clear({});
    platform::stand_in::set_workspace({});
    platform::stand_in::set_front(std::nullopt);
    platform::stand_in::set_own_pid(std::nullopt);
    platform::stand_in::set_grants({});
    platform::stand_in::reset_screens();
    sax::reset();
  }

  void trust(bool accessibility, bool screen = false) {
    auto g = platform::stand_in::grants();
    g.accessibility = accessibility;
    g.screen_capture = screen;
    platform::stand_in::set_grants(g);
  }

  // Handles the program holds beyond what it held when the test began.
  int64_t held() const { return sax::live_references() - baseline_refs; }

  int64_t baseline_refs = 0;
};

}  // namespace screen_support
