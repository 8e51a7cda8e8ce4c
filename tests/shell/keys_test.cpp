// The fn-key monitor: what each key event reports, and when the monitors
// come.
#include <gtest/gtest.h>

#include <thread>

#include "panel_support.h"
#include "platform/key_events.h"
#include "platform/linux/stand_in/key_events.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/permissions.h"
#include "shell/keys.h"

using namespace std::chrono_literals;
using keys::KeyState;
using panel_support::sent;
using platform::KeyEvent;

namespace {

// No reported field stands for this flag, so pressing or releasing Caps Lock alone gives a state
// with every field false. The table uses it for a flags event that is sent although the state
// repeats.
constexpr uint64_t kCapsLock = 0x10000;
constexpr uint64_t kLeftOption = 0x20;  // device-dependent bit

// `at` is in seconds here, while the reported state carries milliseconds: 100.25 goes in and
// 100250.0 is expected back.
KeyEvent flags(uint64_t f, double at) { return {platform::kFlagsChanged, f, at}; }
// The flags are those of the key event itself and may differ from the flags event before it. No
// key code is passed, so a report can say only that some other key went down.
KeyEvent down(uint64_t f, double at) { return {platform::kKeyDown, f, at}; }

// fn, control, option, command, shift, right option, right command, other key, at
KeyState st(bool fn, bool control, bool option, bool command, bool shift, bool ro, bool rc, bool other, double at) {
  // The eight bools are passed by position, so two swapped ones still compile; keep this order
  // equal to that of KeyState's fields.
  return {fn, control, option, command, shift, ro, rc, other, at};
}

struct Step {
  KeyEvent event;
  // Empty means the event must report nothing at all, which is not the same as a state with every
  // field false.
  std::optional<KeyState> sent;
};

// Steps depend on those before them, because whether a trigger is held carries over from one to
// the next. Each sequence starts with none held.
struct Sequence {
  const char* what;
  std::vector<Step> steps;
};

std::vector<Sequence> sequences() {
  using keys::kCommand, keys::kControl, keys::kFunction, keys::kOption, keys::kRightCommand, keys::kRightOption,
      keys::kShift;
  // Key downs are expected only while a trigger is held: after fn goes up at 6.0, the A at 6.5
  // reports nothing. With fn held, a key that arrives without the fn flag still reports fn as
  // down. With right Option held, a plain letter leaves fn false and only a key that carries the
  // fn flag itself sets it.
  return {
      {"fn pressed and released alone",
       {{flags(kFunction, 100.0), st(true, false, false, false, false, false, false, false, 100000.0)},
        {flags(0, 100.25), st(false, false, false, false, false, false, false, false, 100250.0)}}},
      {"fn held, A pressed and repeated, fn released, A again",
       {{flags(kFunction, 5.0), st(true, false, false, false, false, false, false, false, 5000.0)},
        {down(kFunction, 5.5), st(true, false, false, false, false, false, false, true, 5500.0)},
        {down(kFunction, 5.55), st(true, false, false, false, false, false, false, true, 5550.0)},
        {down(kFunction, 5.6), st(true, false, false, false, false, false, false, true, 5600.0)},
        {flags(0, 6.0), st(false, false, false, false, false, false, false, false, 6000.0)},
        {down(0, 6.5), std::nullopt}}},
      {"fn with control and shift, a key whose event lost the fn flag",
       {{flags(kFunction | kControl | kShift, 1.0), st(true, true, false, false, true, false, false, false, 1000.0)},
        {down(kControl | kShift, 1.5), st(true, true, false, false, true, false, false, true, 1500.0)}}},
      {"A with no trigger held", {{down(0, 1.0), std::nullopt}, {down(kCommand, 1.1), std::nullopt}}},
      {"right Option: a letter is not fn, an arrow is",
       {{flags(kOption | kRightOption, 2.0), st(false, false, true, false, false, true, false, false, 2000.0)},
        {down(kOption | kRightOption, 2.1), st(false, false, true, false, false, true, false, true, 2100.0)},
        {down(kOption | kRightOption | kFunction, 2.2),
         st(true, false, true, false, false, true, false, true, 2200.0)}}},
      {"right Command is a trigger too",
       {{flags(kCommand | kRightCommand, 3.0), st(false, false, false, true, false, false, true, false, 3000.0)},
        {down(kCommand | kRightCommand, 3.1), st(false, false, false, true, false, false, true, true, 3100.0)}}},
      {"left Option is no trigger",
       {{flags(kOption | kLeftOption, 4.0), st(false, false, true, false, false, false, false, false, 4000.0)},
        {down(kOption | kLeftOption, 4.1), std::nullopt}}},
      {"Caps Lock toggled: sent although nothing reported changed",
       {{flags(kCapsLock, 7.0), st(false, false, false, false, false, false, false, false, 7000.0)},
        {flags(0, 7.5), st(false, false, false, false, false, false, false, false, 7500.0)}}},
      {"other event types are not reported",
       {{flags(kFunction, 8.0), st(true, false, false, false, false, false, false, false, 8000.0)},
        {KeyEvent{11, kFunction, 8.1}, std::nullopt}}},
  };
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global and outlives a test, so a sequence that ended with a trigger held would
    // make the next test's first key count.
    keys::TRIGGER_HELD = false;
    h_ = panel_support::app_before_panels();
  }
  void TearDown() override {
    // The app goes first and takes its monitors along, so nothing can set the flag again after the
    // reset below.
    h_ = {};
    keys::TRIGGER_HELD = false;
  }
  // Starts from the grants in force and changes accessibility alone, so other permissions keep
  // their values.
  void trust(bool on) {
    auto g = platform::stand_in::grants();
    g.accessibility = on;
    platform::stand_in::set_grants(g);
  }
  std::vector<std::string> states() { return sent(*h_.backend, "velkos://keys", "main"); }

  testing_support::HeadlessApp h_;
};

}  // namespace

TEST(KeyReport, EachSequenceReportsWhatThePagesExpect) {
  for (const auto& seq : sequences()) {
    // The held flag is passed in and handed back, so this test needs neither an app nor the global
    // flag.
    bool held = false;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const auto r = keys::report(seq.steps[i].event, held);
      EXPECT_EQ(r.state, seq.steps[i].sent) << seq.what << ", step " << i;
      held = r.trigger_held;
    }
  }
}

TEST(KeyReport, SerializesTheStateInItsKeyOrder) {
  // Compared as text, so the order of the keys counts as well as their values, and 1234.5 must
  // keep its fraction.
  EXPECT_EQ(tk::to_text(tk::Json(st(true, false, true, false, false, true, false, true, 1234.5))),
            R"({"fnDown":true,"control":false,"option":true,"command":false,"shift":false,"rightOption":true,)"
            R"("rightCommand":false,"otherKey":true,"at":1234.5})");
}

TEST_F(KeysTest, TheLocalMonitorReportsEveryStateToEveryWindow) {
  ASSERT_TRUE(h_.app->create_window(testing_support::window("notch")).ok());
  keys::install(*h_.app);
  EXPECT_EQ(platform::stand_in::local_key_monitors(), 1u);
  for (const auto& seq : sequences()) {
    // Some sequences end with a trigger still held, such as fn with control and shift. Without
    // this reset the plain A of the next one would be reported.
    keys::TRIGGER_HELD = false;
    h_.backend->clear_sent();
    std::vector<std::string> expected;
    for (const auto& step : seq.steps) {
      platform::stand_in::type_key(step.event, true);
      // A step without a state adds nothing to the list, so an event sent for it by mistake makes
      // the comparison fail.
      if (step.sent) expected.push_back(tk::to_text(tk::Json(*step.sent)));
    }
    EXPECT_EQ(states(), expected) << seq.what;
    EXPECT_EQ(sent(*h_.backend, "velkos://keys", "notch"), expected) << seq.what;
  }
  // Keys typed into other programs need the global monitor.
  h_.backend->clear_sent();
  // No accessibility grant was given, so only the local monitor exists and a key typed elsewhere
  // goes unheard.
  platform::stand_in::type_key(flags(keys::kFunction, 1), false);
  EXPECT_TRUE(states().empty());
}

TEST_F(KeysTest, TrustedAtLaunchTheGlobalMonitorComesAtOnceWithoutAWaiter) {
  // The grant has to be there before install, which then needs no waiting thread.
  trust(true);
  keys::install(*h_.app);
  EXPECT_EQ(platform::stand_in::global_key_monitors(), 1u);
  EXPECT_EQ(platform::stand_in::local_key_monitors(), 1u);
  EXPECT_EQ(panel_support::threads_named("fn-key-trust"), 0);
  platform::stand_in::type_key(flags(keys::kFunction | keys::kControl, 1), false);
  platform::stand_in::type_key(down(keys::kFunction | keys::kControl, 1.2), false);
  EXPECT_EQ(states().size(), 2u);

  h_ = {};
  EXPECT_EQ(platform::stand_in::global_key_monitors() + platform::stand_in::local_key_monitors(), 0u)
      << "the monitors go with their handle";
}

TEST_F(KeysTest, AGrantThatComesLaterInstallsTheGlobalMonitorOnce) {
  auto clock = std::make_shared<velk::ManualClock>();
  // Set before install, so that the waiter counts its interval on the manual clock and the test
  // decides when it asks again.
  h_.app->set_clock(clock);
  keys::install(*h_.app);
  EXPECT_EQ(platform::stand_in::global_key_monitors(), 0u);
  EXPECT_EQ(platform::stand_in::local_key_monitors(), 1u);
  EXPECT_EQ(panel_support::threads_named("fn-key-trust"), 1);
  // The waiter asks at once and then once an interval, installing nothing.
  ASSERT_TRUE(clock->await_waits(1));
  clock->advance(keys::kTrustEvery);
  ASSERT_TRUE(clock->await_waits(2));
  // Runs whatever the waiter may have posted, so the zero below cannot come from work still
  // queued.
  h_.app->drain_main_queue();
  EXPECT_EQ(platform::stand_in::global_key_monitors(), 0u);

  trust(true);
  // The second wait is already under way, so this wakes the waiter after the grant is in place.
  clock->advance(keys::kTrustEvery);
  ASSERT_TRUE(panel_support::drain_until(*h_.app, [] { return platform::stand_in::global_key_monitors() == 1; }));
  ASSERT_TRUE(panel_support::drain_until(*h_.app, [] { return panel_support::threads_named("fn-key-trust") == 0; }))
      << "the waiter ends once it has asked";
  EXPECT_EQ(clock->waits_begun(), 2u) << "no asking after the grant";
  // One more drain gives a second installation the chance to show itself before the count is
  // taken.
  h_.app->drain_main_queue();
  EXPECT_EQ(platform::stand_in::global_key_monitors(), 1u);
  platform::stand_in::type_key(flags(keys::kRightOption | keys::kOption, 3), false);
  // One event must give one state; a second global monitor would report it twice.
  EXPECT_EQ(states().size(), 1u);
}

TEST_F(KeysTest, AWaiterWithoutAGrantGoesWithItsHandle) {
  keys::install(*h_.app);  // asks every 2 s
  EXPECT_EQ(panel_support::threads_named("fn-key-trust"), 1);
  h_ = {};
  EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("fn-key-trust") == 0; }));
}

TEST_F(KeysTest, OffTheMainThreadNothingIsInstalled) {
  // With the grant in place, only the wrong thread can be what keeps the monitors away.
  trust(true);
  std::thread([&] {
    keys::install(*h_.app);
    keys::install_global(*h_.app);
  }).join();
  EXPECT_EQ(platform::stand_in::local_key_monitors() + platform::stand_in::global_key_monitors(), 0u);
}

TEST_F(KeysTest, RefusalsAndLostStatesAreLogged) {
  trust(true);
  platform::stand_in::refuse_key_monitors(true, true);
  testing::internal::CaptureStderr();
  keys::install(*h_.app);
  // The order of the lines shows that install tries the global monitor before the local one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[keys] AppKit refused the global fn monitor\n[keys] AppKit refused the local fn monitor\n");

  platform::stand_in::refuse_key_monitors(false, false);
  h_ = panel_support::app_before_panels();
  keys::install(*h_.app);
  // Only the next emit fails: the fn press is lost and logged, and the release after it gets
  // through.
  h_.backend->fail_next("emit", "the web view is gone");
  testing::internal::CaptureStderr();
  platform::stand_in::type_key(flags(keys::kFunction, 1), true);
  platform::stand_in::type_key(flags(0, 2), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[velkos://keys] could not reach the webview: the web view is gone\n");
  EXPECT_EQ(states().size(), 1u) << "only the state that could not be sent is lost";
}
