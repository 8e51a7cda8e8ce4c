// Launching a program that is handed work and may keep running, for real.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files_support.h"
#include "platform/run.h"

namespace {

using files_support::read_file;
using files_support::TempDir;
using namespace std::chrono_literals;

constexpr auto kSettle = 300ms;

// Polls for an event, giving up after a generous bound so a fault fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& happened) {
  for (int i = 0; i < 2000; ++i) {
    if (happened()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return happened();
}

// Fields of /proc/{pid}/stat after the name: state, parent, group, session;
// empty once the process is gone (reaped).
struct Stat {
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  std::string text;
  try {
    text = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;  // reaped between the open and the read: ESRCH
  }
  const auto close = text.rfind(") ");
  if (close == std::string::npos) return std::nullopt;  // read_file's "(missing)" too
  std::istringstream in(text.substr(close + 2));
  Stat s;
  in >> s.state >> s.parent >> s.group >> s.session;
  return s;
}

// Launches /bin/sh with a script that writes its pid to {dir}/pid, waits
// for {dir}/go, runs `body` and writes {dir}/answered, then stays until the
// test kills it.
velk::Result<void> launch_script(const TempDir& dir, const std::string& body) {
  const std::string script =
      "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"\n"
      "while [ ! -e \"$1/go\" ]; do sleep 0.01; done\n" +
      body + " && : > \"$1/answered\"\nexec sleep 600\n";
  return actions::launch("/bin/sh", {"-c", script, "sh", dir.path().string()}, kSettle);
}

// Only a program that still runs once launch has returned answers the go;
// one that writes more than a pipe holds answers only while its standard
// error is being read.
TEST(Launch, AProgramStillRunningIsLeftRunningReadAndWaitedForOnceItEnds) {
  for (const std::string body : {"true", "head -c 204800 /dev/zero >&2"}) {
    SCOPED_TRACE(body);
    TempDir dir;
    const auto launched = launch_script(dir, body);
    ASSERT_TRUE(launched.ok()) << launched.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pid"); }));
    pid_t pid = 0;
    std::istringstream(read_file(dir / "pid")) >> pid;
    const auto stat = stat_of(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_EQ(stat->session, pid);  // a session of its own: the terminal's signals are not its

    files_support::write_file(dir / "go", "");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "answered"); }));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Our child: only a wait by this process makes it go, else it stays a zombie.
    EXPECT_TRUE(eventually([&] { return !stat_of(pid); })) << "state " << stat_of(pid).value_or(Stat{}).state;
  }
}

TEST(Launch, AProgramThatEndsWithinTheSettleTimeFailsOnlyByItsStatus) {
  const struct {
    std::string program, script, expected;  // expected: empty when it succeeds
  } cases[] = {
      {"/bin/sh", "exit 0", ""},
      {"/bin/sh", "printf 'no handler for x:y\\n\\n' >&2; exit 3", "/bin/sh failed: no handler for x:y"},
      {"/bin/sh", "printf 'shown\\n' >&2; printf 'never\\n'; exit 1", "/bin/sh failed: shown"},
      {"/bin/sh", "exit 3", "/bin/sh failed: no reason given"},
      {"/bin/sh", "kill -9 $$", "/bin/sh failed: no reason given"},
      {"/nonexistent/opener", "", "could not start /nonexistent/opener: No such file or directory (os error 2)"},
      {"sh", "exit 0", "could not start sh: not an absolute path"},
  };
  for (const auto& c : cases) {
    const auto launched = actions::launch(c.program, {"-c", c.script}, 10s);
    EXPECT_EQ(launched.ok() ? "" : launched.error(), c.expected) << c.script;
  }
}

}  // namespace
