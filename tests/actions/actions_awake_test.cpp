/*
 * Checks the actions that keep the computer awake, put the display to sleep and lock the screen.
 * The keep-awake tests run real child processes: a shell stub takes the place of caffeinate and
 * writes its start, its signal and its end to a log, which the tests poll because the children run
 * on their own time. Display sleep is checked through recorded calls with prepared answers, and
 * the lock through a count of posted key chords.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "actions_support.h"
#include "common/stand_in/programs.h"
#include "env_support.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/system_events.h"
#include "platform/run.h"
#include "util/spawn_lock.h"

using actions_support::ActionsScene;
using actions_support::calls_of;
using testing_support::eventually;
using testing_support::repeat;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A keep-awake child that logs its start and SIGTERM, and ends by itself
// when its stop file appears. Its trap is set before it says it started: a
// test signals it as soon as it reads that line.
constexpr const char* kStub = R"(#!/bin/sh
dir=$(dirname "$0")
trap 'echo "term $$" >> "$dir/log"; exit 0' TERM
echo "start $$ $*" >> "$dir/log"
while [ ! -e "$dir/stop-$$" ]; do sleep 0.02; done
echo "done $$" >> "$dir/log"
)";

// A process that ended keeps its /proc entry until its parent reaps it, so this is true only once
// the child has been waited for as well.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace

// Gives each test its own stub and log folder, and leaves no child behind. A test makes a request,
// waits for the lines it expects in the log, and uses the pids found there to follow each child to
// its end.
class KeepAwake : public ActionsScene {
 protected:
  void SetUp() override {
    ActionsScene::SetUp();
    dir = home / "stub";
    fs::create_directories(dir);
    {
      // No program may start while the stub is open for writing here, or
      // running it fails with "Text file busy".
      std::unique_lock no_spawns(velk::spawn_lock());
      // The temporary stream closes the file at the end of this statement, while the lock is still
      // held. A child forked before that would inherit the open descriptor and keep the file busy.
      std::ofstream(dir / "caffeinate") << kStub;
    }
    fs::permissions(dir / "caffeinate", fs::perms::owner_all);
    actions::programs::stand_in::override_path("caffeinate", (dir / "caffeinate").string());
    // Whatever an earlier test left recorded ends here.
    EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 0}}), "null");
  }
  void TearDown() override {
    EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 0}}), "null");
    // Each child ever started must be reaped before the scene is torn down, since the stubs still
    // read and write in a folder under its home.
    for (const auto pid : started()) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    ActionsScene::TearDown();
  }

  // A log that does not exist yet reads as no lines, so callers can poll before the first child
  // has written.
  std::vector<std::string> log() {
    std::ifstream in(dir / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<pid_t> started() {
    std::vector<pid_t> pids;
    // "start 4711 -d -i" gives 4711: the number begins after the six characters of "start ", and
    // stoi stops at the next space.
    for (const auto& l : log())
      if (l.starts_with("start ")) pids.push_back(std::stoi(l.substr(6)));
    return pids;
  }
  // Waits for the `n`th child's start line.
  pid_t child(size_t n) {
    EXPECT_TRUE(eventually([&] { return started().size() >= n; }));
    const auto pids = started();
    // A failed EXPECT does not end the test, so the size is checked again before indexing. `n`
    // counts from 1; -1 means the child never came.
    return pids.size() >= n ? pids[n - 1] : -1;
  }
  // Polls until a line equals `line` in full, reading the log anew on each try.
  bool logged(const std::string& line) {
    return eventually([&] {
      for (const auto& l : log())
        if (l == line) return true;
      return false;
    });
  }

  fs::path dir;
};

TEST_F(KeepAwake, EachRequestEndsTheChildBefore) {
  const std::string me = std::to_string(::getpid());
  // 30 minutes become 1800 seconds in the child's arguments, and -w carries the pid of this
  // process.
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 30}}), "null");
  const pid_t first = child(1);
  EXPECT_TRUE(logged("start " + std::to_string(first) + " -d -i -t 1800 -w " + me));

  // Requests are capped at 720 minutes: 100000 gives 43200 seconds, not 6000000.
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 100000}}), "null");
  EXPECT_TRUE(logged("term " + std::to_string(first)));
  const pid_t second = child(2);
  EXPECT_TRUE(logged("start " + std::to_string(second) + " -d -i -t 43200 -w " + me));
  // The first child's waiter has reaped it by now and left the newer record.
  EXPECT_TRUE(eventually([&] { return gone(first); }));

  // Zero minutes ends the running child and starts none, so the count of starts below stays at 2.
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 0}}), "null");
  EXPECT_TRUE(logged("term " + std::to_string(second)));
  EXPECT_TRUE(eventually([&] { return gone(second); }));
  EXPECT_EQ(started().size(), 2u);

  // A stop is not final: the next request starts a third child.
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 1}}), "null");
  EXPECT_TRUE(logged("start " + std::to_string(child(3)) + " -d -i -t 60 -w " + me));
}

TEST_F(KeepAwake, AChildThatEndedIsNotSignalled) {
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 720}}), "null");
  const pid_t pid = child(1);
  // The stub looks for a file with its own pid in the name, so this ends that child alone, and
  // without a signal.
  std::ofstream(dir / ("stop-" + std::to_string(pid))) << "";
  EXPECT_TRUE(logged("done " + std::to_string(pid)));
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  // The record must be dropped once the child is reaped: the system may give its pid to another
  // process, which a late SIGTERM would then hit.
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 0}}), "null");
  for (const auto& l : log()) EXPECT_FALSE(l.starts_with("term ")) << l;
}

TEST_F(KeepAwake, ArgumentsAndStartFailures) {
  // Minutes must be a whole number that fits in 32 bits without a sign: 4294967296 is 2^32, one
  // past the largest.
  for (const tk::Json& bad : {tk::Json(-1), tk::Json(1.5), tk::Json(4294967296)})
    EXPECT_TRUE(outcome("mac_keep_awake", {{"minutes", bad}}).starts_with("error: invalid args `minutes`")) << bad;
  // A path with no file behind it makes the start itself fail, and the system's own error text has
  // to reach the caller.
  actions::programs::stand_in::override_path("caffeinate", (dir / "missing").string());
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 5}}),
            "error: could not start caffeinate: No such file or directory");
  EXPECT_TRUE(started().empty());
}

// Where the Mac's caffeinate is missing, velk-mac stands in for it and holds
// an inhibitor; the request's SIGTERM ends both.
TEST_F(KeepAwake, VelkMacEndsItsInhibitorWithTheRequestsSignal) {
  {
    std::unique_lock no_spawns(velk::spawn_lock());
    fs::create_directories(dir / "tools");
    // Trap first, as in kStub.
    const std::string log_path = (dir / "log").string();
    // The shell runs its trap only after the current sleep ends, so the inhibitor's last line can
    // come up to a second after the signal.
    std::ofstream(dir / "tools" / "systemd-inhibit") << "#!/bin/sh\n"
                                                        "trap 'echo inhibitor-term >> \"" +
                                                            log_path +
                                                            "\"; exit 0' TERM\n"
                                                            "echo \"inhibit $*\" >> \"" +
                                                            log_path +
                                                            "\"\n"
                                                            "while :; do sleep 1; done\n";
  }
  fs::permissions(dir / "tools" / "systemd-inhibit", fs::perms::owner_all);
  testing_support::ScopedEnv tools("VELK_MAC_TOOL_DIR", (dir / "tools").string());
  actions::programs::stand_in::override_path("caffeinate", "/usr/bin/caffeinate");
  // Readings taken before the request and after the call was seen enclose the keeper's start,
  // which the test cannot observe itself.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 30}}), "null");
  // The inhibited command is velk-mac itself, bounded as the request is: by
  // the request's process and by its keeper's deadline, 30 minutes from the
  // keeper's start as CLOCK_MONOTONIC counts.
  const std::string velk_mac = fs::canonical(actions::executable_for("/usr/bin/caffeinate", {}).path).string();
  const std::string head = "inhibit --what=idle:sleep --who=VelkOS --why=Keeping the computer awake --mode=block " +
                           velk_mac + " caffeinate --hold --until ";
  const std::string tail = " -w " + std::to_string(::getpid());
  std::string call;
  // Both ends of the line are matched because the deadline between them is not known in advance.
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : log())
      if (l.starts_with(head) && l.ends_with(tail)) call = l;
    return !call.empty();
  }));
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const long long half_hour = 1800LL * 1'000'000'000;
  if (!call.empty()) {
    // What is left between head and tail is the deadline in nanoseconds. The two asserts stop the
    // test before stoll could throw on text that is no number.
    const std::string deadline = call.substr(head.size(), call.size() - head.size() - tail.size());
    ASSERT_FALSE(deadline.empty());
    ASSERT_EQ(deadline.find_first_not_of("0123456789"), std::string::npos) << call;
    // A keeper started between the two readings has a deadline between before + 1800 s and after +
    // 1800 s.
    EXPECT_GE(std::stoll(deadline), ns(before) + half_hour) << call;
    EXPECT_LE(std::stoll(deadline), ns(after) + half_hour) << call;
  }
  EXPECT_EQ(outcome("mac_keep_awake", {{"minutes", 0}}), "null");
  // The SIGTERM went to the keeper, so this line shows that the inhibitor under it was ended too.
  EXPECT_TRUE(logged("inhibitor-term"));
}

using SleepAndLock = ActionsScene;

TEST_F(SleepAndLock, DisplaySleepRunsPmset) {
  // The prepared answers are used in order: the first run succeeds, the second fails with 250
  // characters of error text, of which the action keeps 200 and adds an ellipsis.
  rec.answer("/usr/bin/pmset", ran(""));
  rec.answer("/usr/bin/pmset", ran("", false, repeat("p", 250)));
  EXPECT_EQ(outcome("mac_display_sleep"), "null");
  EXPECT_EQ(outcome("mac_display_sleep"), "error: " + repeat("p", 200) + "\u2026");
  const auto want = calls_of("/usr/bin/pmset", std::vector<std::string>{"displaysleepnow"}, 5000ms);
  // Both requests must make the same call, whatever the answer was.
  EXPECT_EQ(rec.calls(), (std::vector<actions::Call>{want[0], want[0]}));
}

TEST_F(SleepAndLock, LockPostsTheChordWhenTrusted) {
  // Without the accessibility grant the action has to fail before it posts anything, hence the
  // count of 0.
  EXPECT_EQ(outcome("mac_lock_screen"), "error: accessibility");
  EXPECT_EQ(platform::stand_in::posted_lock_chords(), 0u);
  auto g = platform::stand_in::grants();
  g.accessibility = true;
  platform::stand_in::set_grants(g);
  EXPECT_EQ(outcome("mac_lock_screen"), "null");
  EXPECT_EQ(platform::stand_in::posted_lock_chords(), 1u);
  // The grant still stands here, yet after this reset the chord is not posted and the action must
  // give the same error instead of reporting success.
  platform::stand_in::reset_system_events(1);
  EXPECT_EQ(outcome("mac_lock_screen"), "error: accessibility");
  EXPECT_EQ(platform::stand_in::posted_lock_chords(), 0u);
}
