#pragma once
// A scene for the screen tests: an empty Accessibility world, a workspace,
// grants, the clipboard, a manual clock, and the program as start-up makes it
// on the headless backend. Commands go through the
// whole command path, and after each the scene checks that the program holds
// no Accessibility handle beyond the kept field's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/key_events.h"
#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/key_events.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "screen/insertion.h"
#include "screen/outline.h"
#include "screen/watched_field.h"
#include "support.h"
#include "util/clock.h"

namespace screen_support {

namespace sax = platform::stand_in::ax;

inline constexpr pid_t kAppPid = 501;
inline constexpr pid_t kOwnPid = 77;

using testing_support::eventually;

class Scene : public ::testing::Test {
 public:
  // The stand-ins start each test as they were at the start (the tests'
  // main resets them); this sets only the scene.
  void SetUp() override {
    clock = std::make_shared<velk::ManualClock>();
    start = clock->now();
    sax::use_clock(clock);
    baseline_refs = sax::live_references();
    platform::stand_in::set_own_pid(kOwnPid);
    platform::stand_in::set_workspace({
        {.pid = kAppPid, .bundle_id = "com.example.notes", .bundle_path = "/Applications/Notes.app", .name = "Notes"},
        {.pid = kOwnPid, .bundle_id = "com.velkos.app", .bundle_path = "/Applications/Velk.app", .name = "Velk"},
    });
    platform::stand_in::set_front(kAppPid);
    trust(true);
    platform::stand_in::reset_general(100);
    insertion::OWN_CHANGE = -1;  // as at start: no write of the program's own yet
    shell = testing_support::make_shell_app();
    shell.app->set_clock(clock);
  }

  void TearDown() override {
    // A call that a failed check left waiting on the clock runs out its time,
    // so the program can end its work instead of waiting for it for ever.
    clock->set_auto_advance(true);
    clock->advance(std::chrono::hours(1));
    shell.app.reset();  // lets the kept field go
  }

  void trust(bool accessibility, bool screen = false) {
    auto g = platform::stand_in::grants();
    g.accessibility = accessibility;
    g.screen_capture = screen;
    platform::stand_in::set_grants(g);
  }

  // Handles the program holds beyond what it held when the test began.
  int64_t held() const { return sax::live_references() - baseline_refs; }
  // The handles the program may keep between commands: the watched field's
  // and the last outline's controls'.
  int64_t kept() const {
    int64_t n = 0;
    if (auto state = shell.app->state<field::WatchedField>()) n += state->kept.lock()->has_value() ? 1 : 0;
    if (auto memory = shell.app->state<ui::Memory>()) {
      std::lock_guard lock(memory->last_mu);
      if (memory->last) n += static_cast<int64_t>(memory->last->controls.size());
    }
    return n;
  }

  // A page's call of the command through the whole command path.
  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return finish(name, start_call(name, std::move(payload)));
  }
  std::future<tk::Answer> start_call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::start_call(*shell.app, name, std::move(payload));
  }
  tk::Answer finish(const std::string& name, std::future<tk::Answer> answer) {
    auto a = testing_support::await_call(*shell.app, std::move(answer));
    EXPECT_EQ(held(), kept()) << name << " left Accessibility handles behind";
    return a;
  }
  // The JSON of a call that must succeed (a discarded value, which equals
  // nothing, when it failed).
  tk::Json answer(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value().json : tk::Json(tk::Json::value_t::discarded);
  }

  // How far the clock moved since the scene began.
  velk::Clock::duration elapsed() const { return clock->now() - start; }
  // Waits (really, bounded) until `n` waits of the clock are under way.
  bool waiting(size_t n = 1) const {
    return eventually([&] { return clock->waiting() >= n; });
  }

  std::shared_ptr<velk::ManualClock> clock;
  velk::Clock::time_point start;
  testing_support::HeadlessApp shell;
  int64_t baseline_refs = 0;
};

}  // namespace screen_support
