#include <gtest/gtest.h>

#include <thread>

#include "common/event_store_word.h"
#include "common/programs.h"
#include "platform/linux/stand_in/event_store.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/run.h"
#include "platform/permissions.h"
#include "platform/run.h"
#include "shell/grants.h"
#include "support.h"

using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;

namespace {

class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = make_shell_app(); }
  // A failed command is recorded as a test failure and answered as null, so the test goes on to
  // its remaining checks.
  Json value(const std::string& name) {
    auto r = call(*h_.app, name);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value().json : Json();
  }
  testing_support::HeadlessApp h_;
};

}  // namespace

TEST(GrantWords, FromRawStatuses) {
  EXPECT_EQ(grants::microphone_word(std::nullopt), "unknown");
  // Two statuses share "denied", and a number outside the known ones, such as 7, becomes "unknown"
  // rather than a refusal.
  const std::pair<int, const char*> microphone[] = {
      {0, "ask"}, {1, "denied"}, {2, "denied"}, {3, "granted"}, {7, "unknown"}};
  for (auto [status, word] : microphone) EXPECT_EQ(grants::microphone_word(status), word) << status;
  const std::pair<int, const char*> store[] = {{0, "ask"}, {1, "no"}, {2, "no"}, {3, "full"}, {4, "no"}};
  for (auto [status, word] : store)
    EXPECT_EQ(actions::event_store_word(static_cast<platform::event_store::Access>(status)), word) << status;
  EXPECT_EQ(grants::automation_word(std::nullopt), "unknown");
  const std::pair<int, const char*> automation[] = {
      {0, "allowed"}, {-1743, "denied"}, {-1744, "ask"}, {-600, "closed"}, {-1, "unknown"}};
  for (auto [status, word] : automation) EXPECT_EQ(grants::automation_word(status), word) << status;
}

TEST_F(GrantsTest, ReadsComeFromTheSystemWithoutPrompting) {
  platform::stand_in::Grants g;
  g.accessibility = true;
  g.microphone = 1;
  g.idle_seconds = 12.5;
  g.localizations = {"en", "fr"};
  g.languages = {"fr-CA", "en-US"};
  g.displays = 0;
  // Mail, Notes and System Events get a status here. The other apps in the answer have no entry
  // and read as "closed", while an entry without a value reads as "unknown".
  g.automation = {{"com.apple.mail", 0}, {"com.apple.Notes", -1744}, {"com.apple.systemevents", std::nullopt}};
  platform::stand_in::set_grants(g);
  namespace es = platform::stand_in::event_store;
  // Write-only access is answered as "no" below; of the two settings here, only full access counts
  // as a grant.
  es::set_access(es::Entity::events, es::Access::write_only);
  es::set_access(es::Entity::reminders, es::Access::full);

  EXPECT_EQ(value("accessibility_trusted"), true);
  EXPECT_EQ(value("screen_recording_allowed"), false);
  EXPECT_EQ(value("mac_microphone_access"), "denied");
  EXPECT_EQ(value("mac_calendar_access"), "no");
  EXPECT_EQ(value("mac_todos_access"), "full");
  EXPECT_EQ(value("mac_idle_seconds"), 12.5);
  EXPECT_EQ(tk::to_text(value("mac_languages")), R"({"app":["en","fr"],"system":["fr-CA","en-US"]})");
  EXPECT_EQ(value("mac_display_count"), 0);
  EXPECT_EQ(tk::to_text(value("mac_automation")),
            R"([["Mail","allowed"],["Things","closed"],["Messages","closed"],["Contacts","closed"],)"
            R"(["Notes","ask"],["System Events","unknown"]])");
  // None of the reads above may have opened the microphone prompt.
  EXPECT_EQ(platform::stand_in::microphone_requests(), 0);

  // Without a value the display count falls back to 1, unlike the explicit 0 above, which is
  // answered as it is.
  g.displays.reset();
  g.microphone.reset();
  platform::stand_in::set_grants(g);
  EXPECT_EQ(value("mac_display_count"), 1);
  EXPECT_EQ(value("mac_microphone_access"), "unknown");
}

TEST_F(GrantsTest, ScreenRecordingRequestAnswersWhatTheSystemSays) {
  platform::stand_in::Grants g;
  g.screen_capture_after_request = true;
  platform::stand_in::set_grants(g);
  EXPECT_EQ(value("screen_recording_allowed"), false);
  EXPECT_EQ(value("request_screen_recording"), true);
  EXPECT_EQ(value("screen_recording_allowed"), true);
}

TEST_F(GrantsTest, MicrophoneRequestWaitsForTheAnswerOrGivesUp) {
  platform::stand_in::Grants g;
  g.microphone_answer = true;
  platform::stand_in::set_grants(g);
  EXPECT_EQ(value("mac_request_microphone"), true);

  g.microphone_answer.reset();  // the prompt stays open
  platform::stand_in::set_grants(g);
  auto clock = std::make_shared<velk::ManualClock>();
  // Set only now, because the first request was answered at once, while the next one has to run
  // out its wait on a clock the test controls.
  h_.app->set_clock(clock);
  {
    // Nobody answers: the request gives up once its wait has passed.
    std::thread later([&] {
      // The clock moves only after the request has begun to wait. Moved earlier, the time would be
      // over before the wait started, and the request would then wait for an advance that never
      // comes.
      if (clock->await_waits(1)) clock->advance(grants::kMicrophoneWait);
    });
    EXPECT_EQ(value("mac_request_microphone"), false);
    later.join();
  }
  EXPECT_EQ(clock->waits_begun(), 1u);
  EXPECT_EQ(platform::stand_in::microphone_requests(), 1);

  g.microphone.reset();  // no capture class: no request at all
  platform::stand_in::set_grants(g);
  EXPECT_EQ(value("mac_request_microphone"), false);
  // The 1 counted above is gone after set_grants, so 0 means that this call asked nothing.
  EXPECT_EQ(platform::stand_in::microphone_requests(), 0);
}

TEST_F(GrantsTest, AboutReadsTheSystemVersionThroughTheRunner) {
  actions::Recorder recorder;
  actions::ScopedRunner scoped(recorder);
  // The space and the line break around the version are trimmed: " 14.5\n" is answered as "14.5".
  recorder.answer(actions::programs::sw_vers(), actions::Ran{" 14.5\n", "", true});
  EXPECT_EQ(tk::to_text(value("mac_about")), R"({"appVersion":"0.0.0","macos":"14.5","arch":"x86_64"})");
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/sw_vers");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"-productVersion"});
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(3));

  // Three ways to have no version: a run that failed despite printing one, blank output, and a
  // program that did not finish. The command itself still succeeds each time, with macos as null.
  for (auto answer : {velk::Result<actions::Ran>(actions::Ran{"14.5", "", false}),
                      velk::Result<actions::Ran>(actions::Ran{"  \n", "", true}),
                      velk::Result<actions::Ran>(velk::Err{"/usr/bin/sw_vers did not finish within 3s"})}) {
    actions::Recorder failing;
    actions::ScopedRunner scoped_failing(failing);
    failing.answer(actions::programs::sw_vers(), answer);
    EXPECT_EQ(value("mac_about")["macos"], nullptr);
  }
}

TEST_F(GrantsTest, AboutOnThisMachineHasNoMacVersion) {
  // There is no /usr/bin/sw_vers here: the real runner cannot start it.
  auto about = value("mac_about");
  // Only the version is lost when the program cannot start; the other fields are still answered.
  EXPECT_EQ(about["macos"], nullptr);
  EXPECT_EQ(about["appVersion"], "0.0.0");
}
