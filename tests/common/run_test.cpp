/*
 * Runs real Linux programs through `actions::run` and checks the captured text, exit status, error
 * wording, time limits and open descriptors that come back. Most tests hand a small script to the
 * `sh` helper and pass values, such as the path of a pid file inside a `TempDir`, as positional
 * arguments. Later tests swap the real runner for a recorder, or point a program name at a stub.
 * Standard input, the SIGCHLD disposition, the descriptor table and the path overrides belong to
 * the whole process, so a test that changes one has to put it back for those that follow.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/programs.h"
#include "common/stand_in/programs.h"
#include "platform/linux/stand_in/run.h"
#include "platform/run.h"

using actions::Ran;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The second "sh" becomes `$0`, so the caller's arguments start at `$1`: `sh("echo $1", {"x"})`
// runs `/bin/sh -c 'echo $1' sh x`. Without it the first argument would be lost to `$0`.
velk::Result<Ran> sh(const std::string& script, std::vector<std::string> args = {},
                     std::chrono::milliseconds limit = 10s) {
  args.insert(args.begin(), {"-c", script, "sh"});
  return actions::run("/bin/sh", args, limit);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velk-run-XXXXXX").string();
    // `mkdtemp` replaces the X's inside `pattern` itself, so `path_` can only be taken from it
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored rather than thrown; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty file. Callers count on
// that to tell that a process or a pid file is missing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The count includes the descriptor that the directory iteration itself holds, so only a
// comparison of two counts means anything, not the number alone.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Gone, or a zombie waiting for whoever adopted it: either way no longer running.
bool ended_soon(pid_t pid) {
  // 500 tries 10 ms apart give the process about five seconds to go.
  for (int i = 0; i < 500; ++i) {
    std::string stat;
    try {
      stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;  // reaped between the open and the read: ESRCH
    }
    // The program name stands in parentheses and may itself contain spaces or `)`, so the search
    // runs from the end. In `42 (sleep) Z 1` the last `)` is at 9 and the state letter at 11. No
    // `)` at all means the file was missing or empty: the process is gone.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || stat.substr(close_paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Folds both outcomes into one string, so a single comparison covers them and an unexpected
// success shows up as "(ran)" in the failure message.
std::string error_of(const velk::Result<Ran>& r) { return r.ok() ? "(ran)" : r.error(); }

}  // namespace

TEST(RunProcess, CapturesBothOutputsAsTextAndTheExitStatus) {
  // A nonzero exit or death by a signal is still a successful `Result`; only `ok` turns false, and
  // output written before the end is kept. Bytes that are not valid UTF-8 become U+FFFD (EF BF
  // BD), while the valid pair C3 A9 passes unchanged. The expected text is split before "b"
  // because a hex escape would otherwise take the b as another digit.
  struct Case {
    std::string script, out, err;
    bool ok;
  } cases[] = {
      {"printf 'out\\n'; printf 'err\\n' >&2", "out\n", "err\n", true},
      {"printf out; printf err >&2; exit 3", "out", "err", false},
      {"printf 'a\\377b'; printf '\\300' >&2",
       "a\xEF\xBF\xBD"
       "b",
       "\xEF\xBF\xBD", true},
      {"printf partial; kill -9 $$", "partial", "", false},
      {"printf '\\303\\251'; printf boom >&2; exit 1", "\xC3\xA9", "boom", false},
      {"exit 255", "", "", false},
      {"kill -TERM $$", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    EXPECT_EQ(r.value().out, c.out) << c.script;
    EXPECT_EQ(r.value().err, c.err) << c.script;
    EXPECT_EQ(r.value().ok, c.ok) << c.script;
  }
}

TEST(RunProcess, StartFailuresNameTheProgramAndTheReason) {
  TempDir dir;
  const std::string plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho ran\n";
  // With no execute bit set for anyone, the start is refused even when the tests run as root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

  // Counted before the failed starts, so a descriptor left open on an error path shows up as a
  // difference.
  const size_t before = open_descriptors();
  struct Case {
    std::string program, error;
  } cases[] = {
      {"/nonexistent/velk-tool", "could not start /nonexistent/velk-tool: No such file or directory (os error 2)"},
      {plain, "could not start " + plain + ": Permission denied (os error 13)"},
      {"sh", "could not start sh: not an absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(actions::run(c.program, {}, 10s)), c.error);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(RunProcess, StandardInputIsEmptyAndNoDescriptorIsInherited) {
  // Our own standard input becomes a pipe that never ends, and a stray
  // descriptor is left without close-on-exec: only the runner keeps either
  // from the child.
  int never_ends[2];
  // Close-on-exec keeps the pipe's own two descriptors out of the child, leaving descriptor 0 and
  // `stray` as the ones under test.
  ASSERT_EQ(::pipe2(never_ends, O_CLOEXEC), 0);
  const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  // `dup2` leaves close-on-exec off on the new descriptor, so a child would inherit this pipe as
  // its input unless the runner replaced it.
  ASSERT_EQ(::dup2(never_ends[0], STDIN_FILENO), STDIN_FILENO);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const size_t before = open_descriptors();

  // `$$` stays the shell's own id even in the commands it starts, so both checks look at the
  // shell's descriptors. The final `cat` ends at once on an empty input; on the endless pipe it
  // would hang until the limit.
  auto r = sh("readlink /proc/$$/fd/0; [ -e /proc/$$/fd/$1 ] && echo inherited || echo closed; cat",
              {std::to_string(stray)});
  // Taken before the clean-up below, so both counts include the pipe, the saved input and `stray`.
  EXPECT_EQ(open_descriptors(), before);
  ::dup2(saved_stdin, STDIN_FILENO);
  for (int fd : {saved_stdin, stray, never_ends[0], never_ends[1]}) ::close(fd);

  // The assertions wait until standard input is restored, since a failing ASSERT returns from the
  // test at once.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, "/dev/null\nclosed\n");
  EXPECT_TRUE(r.value().ok);
}

TEST(RunProcess, ReadsLargeOutputsOnBothStreamsFully) {
  // Each round writes far more than a pipe holds, first to one stream and then to the other. A
  // runner that read one stream to its end before touching the other would leave the child blocked
  // on a full pipe.
  auto r =
      sh("for i in 1 2 3; do head -c 2000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b >&2; done",
         {}, 60s);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& ran = r.value();
  EXPECT_EQ(ran.out.size(), 6000000u);
  EXPECT_EQ(ran.err.size(), 3000000u);
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), 'a'), 6000000);
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), 'b'), 3000000);
}

TEST(RunProcess, PassesHostileArgumentsLiterally) {
  TempDir dir;
  // Exists afterwards only if some shell executed one of the `touch` values below instead of
  // passing it on as text.
  const std::string marker = dir / "touched";
  const std::vector<std::string> values = {
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "; touch " + marker,
      "'single' \"double\"",
      "back\\slash",
      "*",
      "$HOME",
      "-n",
      "",
      "line\nbreak",
  };
  // `printf` reuses its format for each further argument, so every value comes back followed by a
  // newline, and the empty one still yields a line of its own.
  std::string expected;
  for (const auto& v : values) expected += v + "\n";

  // Straight to a program, and through a real shell that gets them as "$@".
  std::vector<std::string> direct = {"%s\\n"};
  direct.insert(direct.end(), values.begin(), values.end());
  auto r = actions::run("/usr/bin/printf", direct, 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, expected);

  r = sh("printf '%s\\n' \"$@\"", values);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, expected);
  // One check covers both runs above, as they share the marker.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcess, ReportsAChildThatCannotBeWaitedFor) {
  // With SIGCHLD ignored the system reaps children itself.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The old disposition is kept and restored straight after the run, before the check, because it
  // applies to the whole process and other tests need to wait for their children.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = actions::run("/bin/true", {}, 10s);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(error_of(r), "/bin/true failed: No child processes (os error 10)");
}

TEST(RunLimit, KillsTheWholeGroupWhenLate) {
  TempDir dir;
  const std::string pid_file = dir / "pid";
  const size_t before = open_descriptors();
  const auto start = std::chrono::steady_clock::now();
  // `$!` is the id of the background sleep, and `wait` keeps the shell alive so that the limit is
  // what ends it.
  auto r = sh("sleep 30 & echo $! > \"$1\"; wait", {pid_file}, 500ms);
  // Well below the sleep's 30 s, so passing shows the caller did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(error_of(r), "/bin/sh did not finish within 500ms");
  EXPECT_EQ(open_descriptors(), before);

  const std::string pid = read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // The sleep is not our child, so it cannot be waited for here; its state has to be polled
  // through /proc.
  EXPECT_TRUE(ended_soon(std::stoi(pid))) << "the background sleep outlived its group";
}

// The state of process `pid` and its parent's id, as /proc says: "Z 1234".
std::string state_and_parent(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return "(gone)";
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string state, parent;
  // The two fields after the name are the state and the parent's id: `42 (sleep) Z 7 ...` gives "Z
  // 7".
  fields >> state >> parent;
  return state + " " + parent;
}

// A caller that asks is told of a program ended at its limit while the
// program is dead and not yet waited for, its id still its own; of a program
// that ends in time it is told nothing.
TEST(RunLimit, TellsTheCallerOfAProgramItEndedWhileItsIdIsStillItsOwn) {
  std::vector<std::string> told;
  const actions::Ended ended = [&](pid_t pid) { told.push_back(state_and_parent(pid)); };
  auto r = actions::run("/bin/sleep", {"30"}, 500ms, {}, ended);
  EXPECT_EQ(error_of(r), "/bin/sleep did not finish within 500ms");
  // Exactly one call, made while the program was a zombie whose parent is this process. Until it
  // is waited for, the system cannot give its id to another process.
  EXPECT_EQ(told, std::vector<std::string>{"Z " + std::to_string(::getpid())});

  told.clear();
  r = actions::run("/bin/true", {}, 10s, {}, ended);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().ok);
  EXPECT_TRUE(told.empty());
}

TEST(RunLimit, AGrandchildHoldingTheOutputsOpenDoesNotHoldUpTheCaller) {
  // The sleep keeps both pipes open for 30 s after the shell is gone; under
  // `setsid` it also escapes the group kill.
  struct Case {
    std::string script;
    std::chrono::milliseconds limit;
    std::string error;  // empty: runs to its end
  } cases[] = {
      {"sleep 30 & echo $! > \"$1\"; echo started", 10s, ""},
      {"setsid sleep 30 & echo $! > \"$1\"; wait", 500ms, "/bin/sh did not finish within 500ms"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string pid_file = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    auto r = sh(c.script, {pid_file}, c.limit);
    // The bounds come to 20 s and 10.5 s, both short of the 30 s for which the sleep holds the
    // pipes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 10s) << c.script;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
      EXPECT_EQ(r.value().out, "started\n");
      EXPECT_TRUE(r.value().ok);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
    // The sleep outlives both cases, so it is ended by hand. `setsid` does not fork here, as a
    // background job of a non-interactive shell leads no process group, so `$!` is the sleep
    // itself.
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << c.script;
    ::kill(std::stoi(pid), SIGKILL);  // still sleeping: well within its 30 s
  }
}

TEST(RunSeam, RecorderAnswersAndRecordsWhileItsGuardLives) {
  const std::string osa = actions::programs::osascript();
  // Answers queue up per program and are given out in order.
  actions::Recorder outer;
  outer.answer(osa, Ran{"first", "", true});
  outer.answer(osa, velk::Result<Ran>(velk::Err{"later"}));
  {
    actions::ScopedRunner guard(outer);
    EXPECT_EQ(actions::run(osa, {"-e", "one"}, 5s).value().out, "first");
    EXPECT_EQ(error_of(actions::run(osa, {"-e", "two"}, 5s)), "later");
    EXPECT_EQ(error_of(actions::run(osa, {"-e", "three"}, 5s)), "later");  // the last answer repeats
    // A program without an answer fails in the wording of a start failure, and the call is still
    // recorded.
    EXPECT_EQ(error_of(actions::run("/bin/true", {}, 5s)), "could not start /bin/true: no answer recorded");
    {
      actions::Recorder inner;
      inner.answer("/bin/true", Ran{"", "", true});
      // Declared after `inner`, so it is destroyed first and the outer recorder is back in place
      // before `inner` goes away.
      actions::ScopedRunner nested(inner);
      EXPECT_TRUE(actions::run("/bin/true", {"x"}, 1s).ok());
      EXPECT_EQ(inner.calls().size(), 1u);
    }
    EXPECT_FALSE(actions::run("/bin/true", {}, 5s).ok());  // the outer recorder again
  }
  EXPECT_EQ(outer.calls_to(osa), (std::vector<actions::Call>{
                                     {osa, {"-e", "one"}, 5s}, {osa, {"-e", "two"}, 5s}, {osa, {"-e", "three"}, 5s}}));
  // Three calls to `osa` and two to `/bin/true`; the nested one went to `inner` alone.
  EXPECT_EQ(outer.calls().size(), 5u);

  // Guard gone: the real runner, which has no osascript here.
  EXPECT_EQ(error_of(actions::run(osa, {}, 5s)), "could not start " + osa + ": No such file or directory (os error 2)");
  EXPECT_EQ(outer.calls().size(), 5u);
}

TEST(RunSeam, RecorderKeepsEveryCallFromManyThreads) {
  actions::Recorder rec;
  rec.answer("/bin/tool", Ran{"", "", true});
  actions::ScopedRunner guard(rec);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) (void)actions::run("/bin/tool", {std::to_string(t)}, 1s);
    });
  // All threads must be done before the calls are read and before `guard` and `rec` are destroyed.
  for (auto& t : threads) t.join();
  const auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 800u);
  // The total alone would miss a call recorded with another thread's arguments; 100 for each of
  // the 8 threads does not.
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [t](const auto& c) { return c.args[0] == std::to_string(t); }),
              100);
}

TEST(RunPrograms, OverridePointsAProgramAtAStubUntilReset) {
  TempDir dir;
  const std::string stub = dir / "networkQuality";
  std::ofstream(stub) << "#!/bin/sh\nprintf 'stub:%s' \"$1\"\n";
  fs::permissions(stub, fs::perms::owner_all);

  // The key is the accessor's name, `network_quality`, not the file name; the spelling
  // `networkQuality` further down is rejected with an exception.
  actions::programs::stand_in::override_path("network_quality", stub);
  EXPECT_EQ(actions::programs::sh(), "/bin/sh");  // the others keep theirs
  auto r = actions::run(actions::programs::network_quality(), {"-c"}, 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, "stub:-c");
  EXPECT_THROW(actions::programs::stand_in::override_path("networkQuality", stub), std::invalid_argument);

  actions::programs::stand_in::reset_overrides();
  EXPECT_EQ(actions::programs::network_quality(), "/usr/bin/networkQuality");
}

TEST(RunDuration, WholeSecondsFractionsAndMilliseconds) {
  // Below one second the text stays in milliseconds. Above it, trailing zeros of the fraction are
  // dropped (1250 gives "1.25s") but inner ones kept (1001 gives "1.001s"), and 60000 is not
  // turned into minutes.
  struct Case {
    long ms;
    std::string text;
  } cases[] = {
      {3000, "3s"}, {500, "500ms"}, {1500, "1.5s"}, {1250, "1.25s"}, {1001, "1.001s"}, {200, "200ms"}, {60000, "60s"},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::short_duration(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
}

TEST(RunConcurrency, TwentyRunsBesideASlowOneEachGetTheirOwnOutputAndNothingElse) {
  // The slow run starts first; if its pipes (or any other run's) leaked into
  // a child, that child's output would end late or hold another's.
  auto slow = std::async(std::launch::async, [] { return sh("sleep 6; echo slow", {}, 20s); });
  std::vector<std::future<velk::Result<Ran>>> fast;
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop moves on while the task runs.
    fast.push_back(std::async(std::launch::async, [i] {
      return sh(
          "printf '%s:' \"$1\"; for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done; printf '%s' \"$1\" >&2",
          {std::to_string(i)});
    }));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = fast[static_cast<size_t>(i)].get();
    ASSERT_TRUE(r.ok()) << r.error();
    // 3 is the folder the shell lists while it lists it.
    EXPECT_EQ(r.value().out, std::to_string(i) + ":0 1 2 3 ");
    EXPECT_EQ(r.value().err, std::to_string(i));
    EXPECT_TRUE(r.value().ok);
  }
  // A zero wait only asks whether the slow run is still going, so all twenty must have finished
  // within its six seconds.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the fast runs waited for the slow one";
  auto r = slow.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, "slow\n");
}

TEST(RunLimit, AChildThatLeavesOutputBehindInAHeldPipeKeepsIt) {
  // The shell writes and ends at once, while a grandchild keeps the pipe open
  // past the readers' bound: what was written is still all there.
  TempDir dir;
  const std::string pid_file = dir / "pid";
  // 60000 bytes fit into a default Linux pipe of 65536, so the writer can finish and exit even if
  // nothing has been read yet.
  auto r = sh("sleep 30 & echo $! > \"$1\"; head -c 60000 /dev/zero | tr '\\0' x", {pid_file});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out, std::string(60000, 'x'));
  ::kill(std::stoi(read_file(pid_file)), SIGKILL);
}
