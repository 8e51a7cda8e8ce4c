// The platform as `velk` links it: the real Linux services, driven through a
// recorded program runner.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <chrono>
#include <string>
#include <vector>

#include "personal/calendar.h"
#include "platform/audio_hardware.h"
#include "platform/event_store.h"
#include "platform/linux/stand_in/run.h"
#include "platform/opener.h"
#include "util/one_shot.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// Each target must reach the program as a single argument, so nothing in it is split or expanded
// on the way.
TEST(LinuxOpener, HandsEachTargetToXdgOpenAsOneArgument) {
  actions::Recorder recorder;
  actions::ScopedRunner scoped(recorder);
  recorder.answer(kXdgOpen, actions::Ran{.ok = true});
  // A shell would split this at the spaces and the semicolon and run both substitutions; the
  // expected call holds it unchanged.
  const std::string hostile = "https://velk.app/?q=$(touch /tmp/x) ; `id`";
  ASSERT_TRUE(platform::open_url(hostile).ok());
  ASSERT_TRUE(platform::reveal_item("/home/me/Documents/report.txt").ok());
  // For an item to reveal, the folder that holds it is passed, not the item: report.txt gives
  // /home/me/Documents.
  EXPECT_EQ(recorder.calls(), (std::vector<actions::Call>{{kXdgOpen, {hostile}, 3s, true},
                                                          {kXdgOpen, {"/home/me/Documents"}, 3s, true}}));
}

TEST(LinuxOpener, ReportsWhatWentWrong) {
  actions::Recorder recorder;
  actions::ScopedRunner scoped(recorder);
  // The answers are used up in order, one for each open_url below: a failure with a reason, one
  // without, and a program that never started.
  recorder.answer(kXdgOpen, actions::Ran{.err = "xdg-open: no method available for opening 'x:y'\n", .ok = false});
  recorder.answer(kXdgOpen, actions::Ran{.ok = false});
  recorder.answer(kXdgOpen, velk::Err{"could not start /usr/bin/xdg-open: No such file or directory (os error 2)"});
  // The reason loses its trailing newline, so the message stays on one line.
  EXPECT_EQ(platform::open_url("x:y").error(),
            "/usr/bin/xdg-open failed: xdg-open: no method available for opening 'x:y'");
  EXPECT_EQ(platform::open_url("x:y").error(), "/usr/bin/xdg-open failed: no reason given");
  // An error from the runner itself comes back as it is, without the "failed:" prefix.
  EXPECT_EQ(platform::open_url("x:y").error(),
            "could not start /usr/bin/xdg-open: No such file or directory (os error 2)");
}

TEST(LinuxOpener, NeverPassesAnOption) {
  actions::Recorder recorder;
  actions::ScopedRunner scoped(recorder);
  for (const std::string target : {"--help", "-", ""})
    EXPECT_EQ(platform::open_url(target).error(), "could not open " + target + ": not a URL or a path");
  // The refusal comes before the runner is used, so xdg-open can't take a target for an option.
  EXPECT_TRUE(recorder.calls().empty());
}

// No calendar service is read on Linux yet: both kinds of item report
// restricted, so the commands refuse without asking, after their own checks.
TEST(LinuxEventStore, ReportsRestrictedAndRefusesAfterTheChecks) {
  namespace es = platform::event_store;
  EXPECT_EQ(es::status(es::Entity::events), es::Access::restricted);
  EXPECT_EQ(es::status(es::Entity::reminders), es::Access::restricted);
  velk::ManualClock clock;
  EXPECT_EQ(calendar::request(es::Entity::events, clock), "no");
  EXPECT_EQ(calendar::request(es::Entity::reminders, clock), "no");
  EXPECT_EQ(calendar::events(clock, 0, 1).error(), "calendar");
  // A backward range gets the range message although access is restricted too, which shows that
  // the range is checked first; 0 to 1 passes and meets the refusal.
  EXPECT_EQ(calendar::events(clock, 1, 0).error(), "A calendar range is up to a month.");
  EXPECT_EQ(clock.waits_begun(), 0u);

  es::Store store;
  velk::OneShot<bool> granted;
  es::request_access(store, es::Entity::events, granted.sender());
  EXPECT_EQ(granted.wait_for(*velk::real_clock(), 10s), false);
  EXPECT_TRUE(es::events_between(store, 0, 1e9).empty());
  EXPECT_FALSE(es::default_calendar(store));
  EXPECT_FALSE(es::save_event(store, es::Event{}).ok());
}

// Linux writes a process's name unescaped between parentheses in its stat line. For "(x) (1 2 3) S
// 456", cutting at the first ")" would read 2 as the parent; cutting at the last reads 456.
TEST(LinuxAudioHardware, AParentIsReadAfterTheLastParenthesis) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::prctl(PR_SET_NAME, "x) (1 2 3");
    // The child stays alive here until the parent closes its write end. It has closed its own
    // copy, which would otherwise keep the read from ever ending.
    char c = 0;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  // The child's name holds ") (" once it has set it.
  std::string comm;
  for (int i = 0; i < 2000 && comm != "x) (1 2 3"; ++i) {
    std::ifstream in("/proc/" + std::to_string(child) + "/comm");
    std::getline(in, comm);
    if (comm != "x) (1 2 3") std::this_thread::sleep_for(1ms);
  }
  // Under an ordinary name the next check would prove nothing about the parentheses.
  EXPECT_EQ(comm, "x) (1 2 3");
  EXPECT_EQ(platform::audio::parent_pid(child), ::getpid());
  ::close(go[1]);
  ::close(go[0]);
  ::waitpid(child, nullptr, 0);
  // The last number is far above the highest process id Linux allows, so no process can have it.
  for (int32_t pid : {0, -1, 0x3FFFFFF0}) EXPECT_EQ(platform::audio::parent_pid(pid), std::nullopt) << pid;
}

TEST(LinuxAudioHardware, AThreadIsNamedWithinFifteenBytes) {
  std::thread thread;
  std::string name;
  // Linux allows 15 bytes and a terminator, and pthread_setname_np refuses a longer name instead
  // of cutting it. This one has 19, so " tap" has to go first.
  ASSERT_EQ(platform::audio::start_thread(
                "velk-tap-system tap",
                [&] {
                  char buffer[32] = {};
                  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                  name = buffer;
                },
                &thread),
            std::nullopt);
  // The thread writes the captured name, so it must be joined before the name is read.
  thread.join();
  EXPECT_EQ(name, "velk-tap-system");
}

}  // namespace
