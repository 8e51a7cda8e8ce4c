#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "agents/approvals.h"
#include "agents/bodies.h"
#include "agents/coding.h"
#include "agents/connect.h"
#include "agents/terminal.h"
#include "agents_support.h"
#include "common/programs.h"
#include "platform/linux/stand_in/run.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/run.h"

using namespace std::chrono_literals;
using actions::Ran;
using agents_support::AgentsHome;
using agents_support::kNow;
using files_support::read_file;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

// Ages a file: its modification time `seconds_before_now` before kNow.
void set_age(const fs::path& p, int64_t seconds_before_now, long nsec = 0) {
  // `nsec` is added after the seconds are taken off, so it makes the file slightly newer, not
  // older.
  files_support::set_mtime(p, kNow - std::chrono::seconds(seconds_before_now) + std::chrono::nanoseconds(nsec));
}

// `dump` puts the quotes around the path and escapes what is in it, so folder names with quotes or
// control characters still give a valid log line.
std::string cwd_line(const std::string& cwd) { return R"({"type":"user","cwd":)" + agents::Json(cwd).dump() + "}\n"; }

struct Projects : AgentsHome {
  // A Claude Code session log in the project folder named `folder`.
  fs::path claude_log(const std::string& folder, const std::string& name, const std::string& cwd, int64_t age) {
    const fs::path p = home / ".claude" / "projects" / folder / name;
    write_file(p, cwd_line(cwd));
    // Has to follow the write, which would otherwise set the time to the present.
    set_age(p, age);
    return p;
  }
  // `day` is a path such as `2026/01/02`, so a log lies three folders deep. Its working folder
  // sits inside `payload`, not at the top level as in a Claude Code log.
  fs::path codex_log(const std::string& day, const std::string& name, const std::string& cwd, int64_t age) {
    const fs::path p = home / ".codex" / "sessions" / day / name;
    write_file(p, R"({"type":"session_meta","payload":{"cwd":)" + agents::Json(cwd).dump() + "}}\n");
    set_age(p, age);
    return p;
  }
  // Creates the folder as well, since a logged folder that no longer exists is not listed as a
  // project.
  std::string in_home(const std::string& rel) {
    fs::create_directories(home / rel);
    return (home / rel).string();
  }
};

// A recording runner of its own for each scene of a test: the recorder keeps
// answering with its last answer, so a new scene starts a new queue.
struct Scene {
  // Must be declared before `runner`, which holds on to it: members are destroyed in reverse
  // order, so the runner goes first.
  actions::Recorder recorder;
  actions::ScopedRunner runner{recorder};
};

std::vector<std::string> paths_of(const std::vector<coding::Project>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.path);
  return out;
}

}  // namespace

TEST_F(Projects, NoLogsNoProjects) {
  EXPECT_TRUE(coding::projects(home, kNow).empty());
  // Takes neither home nor time, so this also checks that the command finds the fixture's home by
  // itself.
  auto listed = agents::commands::mac_coding_projects();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().dump(), "[]");
}

TEST_F(Projects, BothAgentsLogsMakeOneListNewestFirst) {
  const std::string app = in_home("code/app"), shop = in_home("code/shop"), both = in_home("both");
  // A worktree below `.claude/worktrees` counts as the project that contains it, so this log is
  // listed as `code/app`.
  claude_log("-code-app", "a.jsonl", app + "/.claude/worktrees/fix-login", 100);
  claude_log("-code-app", "older.jsonl", "/elsewhere", 500);  // not the newest: never read
  codex_log("2026/01/02", "r.jsonl", shop + "/", 50);
  claude_log("-both", "b.jsonl", both, 30);
  codex_log("2026/01/03", "s.jsonl", both, 30);  // equal time: Claude Code's entry stays
  // The newest log with a time in the past, but its folder was not created, so it gives no entry.
  claude_log("-gone", "g.jsonl", (home / "deleted").string(), 1);
  // A negative age puts the log 100 s after `kNow`. It sorts first, and its age is reported as 0,
  // not as a huge unsigned number.
  claude_log("-future", "f.jsonl", in_home("future"), -100);

  const auto list = coding::projects(home, kNow);
  ASSERT_EQ(paths_of(list), (std::vector<std::string>{home.string() + "/future", both, shop, app}));
  EXPECT_EQ(list[0].age, 0u) << "a log from the future";
  EXPECT_EQ(list[1].agent, "claude");
  EXPECT_EQ(list[1].age, 30u);
  EXPECT_EQ(list[2].agent, "codex");
  EXPECT_EQ(list[2].name, "shop");
  EXPECT_EQ(list[3].name, "app");
  EXPECT_EQ(agents::Json(list[3]).dump(), R"({"path":")" + app + R"(","name":"app","agent":"claude","age":100})");

  // A newer sighting takes the entry's time and agent, keeping its first form.
  codex_log("2026/01/03", "t.jsonl", both + "//", 5);
  const auto again = coding::projects(home, kNow);
  // `both//` is recognised as the folder already listed. Its 5 s keep it at index 1, behind the
  // log from the future.
  EXPECT_EQ(again[1].path, both);
  EXPECT_EQ(again[1].agent, "codex");
  EXPECT_EQ(again[1].age, 5u);
}

TEST_F(Projects, FoldersThatAreNoProjects) {
  // Refused are the home folder itself, a folder outside it, a relative path, the agents' own
  // folders directly under home, and no path at all.
  const std::vector<std::string> cwds = {home.string(),
                                         home.string() + "/",
                                         "/tmp/outside",
                                         "relative/app",
                                         home.string() + "/.claude/x",
                                         home.string() + "/.codex",
                                         ""};
  int n = 0;
  for (const auto& cwd : cwds) claude_log("p" + std::to_string(n++), "x.jsonl", cwd, 10);
  // The folder would do as a project, but the file's name does not end in `.jsonl`.
  claude_log("nolog", "x.txt", in_home("nolog"), 10);
  // The first "cwd" decides, even when a later one would do.
  const fs::path first_relative = home / ".claude" / "projects" / "rel" / "x.jsonl";
  write_file(first_relative, cwd_line("rel") + cwd_line(in_home("later")));
  const fs::path far = home / ".claude" / "projects" / "far" / "x.jsonl";
  // 65,536 spaces come before the member, which puts it past the part of a log that is searched.
  // The folder itself exists and would be accepted.
  write_file(far, std::string(65536, ' ') + cwd_line(in_home("far")));
  EXPECT_TRUE(coding::projects(home, kNow).empty());
}

// A `cwd` whose value is no string is passed over and the search goes on, so 3 gives way to
// `/later`. A string that is relative, empty or badly escaped ends the search with nothing. White
// space between name and colon may be Unicode, such as U+3000.
TEST(AgentsCoding, CwdMembersAreDecodedAsJson) {
  struct Case {
    std::string log;
    std::optional<std::string> cwd;
  } cases[] = {
      {R"({"cwd": "/a/b"})", "/a/b"},
      {"{\"cwd\"\u3000:\n\"/a\"}", "/a"},
      {R"({"cwd":"/o\"brien/caf\u00e9"})", "/o\"brien/caf\u00e9"},
      {R"({"cwd":3,"x":{"cwd":"/later"}})", "/later"},
      {R"({"cwd":"rel","y":{"cwd":"/later"}})", std::nullopt},
      {R"({"cwd":"/unterminated)", std::nullopt},
      {R"({"cwd":"/bad\q"})", std::nullopt},
      {R"({"cwd":""})", std::nullopt},
      {R"(no member)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coding::cwd_in(c.log), c.cwd) << c.log;
}

TEST_F(Projects, TheCapsOfBothLogFolders) {
  // 30 projects: only the 24 newest.
  for (int i = 0; i < 30; ++i)
    claude_log("p" + std::to_string(i), "x.jsonl", in_home("p" + std::to_string(i)), 100 + i);
  // The ages run from 100 s for `p0` to 129 s for `p29`, so the six oldest, `p24` to `p29`, fall
  // away.
  auto list = coding::projects(home, kNow);
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list.front().name, "p0");
  EXPECT_EQ(list.back().name, "p23");
}

TEST_F(Projects, ClaudeEntriesAfterThe400thAreNeverLookedAt) {
  const fs::path root = home / ".claude" / "projects";
  for (int i = 0; i < 401; ++i) fs::create_directories(root / ("e" + std::to_string(i)));
  // Which entry is the 401st depends on the folder's listing order.
  std::vector<std::string> listed;
  // The order is read after all 401 folders exist. The logs then go inside them, so no entry is
  // added to the root that could change its listing.
  for (const auto& e : fs::directory_iterator(root)) listed.push_back(e.path().filename());
  // Index 400 is the 401st entry. Its log is the newer of the two, so its absence shows that the
  // cap counts folder entries before any age is compared.
  claude_log(listed[400], "x.jsonl", in_home("late"), 1);
  claude_log(listed[399], "x.jsonl", in_home("in time"), 2);
  EXPECT_EQ(paths_of(coding::projects(home, kNow)), std::vector<std::string>{(home / "in time").string()});
}

TEST_F(Projects, AtMost200CodexLogsNewestDaysFirst) {
  const std::string early = in_home("early"), late = in_home("late");
  // These 200 logs use up the whole allowance. The two in older day folders were changed more
  // recently, 5 s against 10 s, and are still left out: the folder's date decides, not the file's
  // time.
  for (int i = 0; i < 200; ++i) codex_log("2026/02/10", "n" + std::to_string(i) + ".jsonl", late, 10);
  codex_log("2026/02/09", "old.jsonl", early, 5);
  codex_log("2025/12/31", "older.jsonl", early, 5);
  EXPECT_EQ(paths_of(coding::projects(home, kNow)), std::vector<std::string>{late});
  EXPECT_EQ(coding::newest_folders(home / ".codex" / "sessions"),
            (std::vector<fs::path>{home / ".codex" / "sessions" / "2026", home / ".codex" / "sessions" / "2025"}));
}

// ---- Starting a task ----

TEST(AgentsCoding, CleanWordsAndTheCommandLine) {
  // Leading hyphens and exclamation marks go, so a task can't be read as an option or a history
  // expansion. Runs of white space become one space, and the ends are trimmed.
  EXPECT_EQ(coding::clean_words("  --fix\tthe   tests\n"), "fix the tests");
  EXPECT_EQ(coding::clean_words("!rm"), "rm");
  // A control character goes without leaving a space. The literal is split because `b` is a hex
  // digit and would otherwise become part of the `\x01` escape.
  EXPECT_EQ(coding::clean_words("a\x01"
                                "b"),
            "ab");
  EXPECT_EQ(coding::clean_words("a \u0085 b\u009f"), "a b");
  for (const std::string& bad : std::vector<std::string>{"", " \t\n", "--!!- -!", std::string(601, 'x')})
    EXPECT_EQ(coding::clean_words(bad), std::nullopt) << bad;
  EXPECT_EQ(coding::clean_words(std::string(600, 'x')), std::string(600, 'x'));
  // 601 characters go in, but the limit of 600 is applied after trimming.
  EXPECT_EQ(coding::clean_words(std::string(600, 'x') + " "), std::string(600, 'x'));

  EXPECT_EQ(coding::command_line("/Users/ann/app", "claude", "fix the login test"),
            "cd '/Users/ann/app' && claude 'fix the login test'");
  // Inside single quotes a shell gives no character a special meaning, so a quote is written by
  // closing them, adding `\'` and opening them again: `it's` becomes `'it'\''s'`.
  EXPECT_EQ(coding::command_line("/Users/ann/o'brien", "codex", "it's broken"),
            "cd '/Users/ann/o'\\''brien' && codex 'it'\\''s broken'");
  for (const char* agent : {"Claude", "claude-code", ""})
    EXPECT_EQ(coding::command_line("/a", agent, "x"), std::nullopt);

  // Bytes that are not UTF-8 arrive as U+FFFD, and the line stays quoted.
  const auto line = coding::command_line("/a\xff", "claude", "fix \xc3 \xe2\x82 now");
  // A lead byte on its own, 0xC3, and the cut-off sequence 0xE2 0x82 each become a single U+FFFD.
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "cd '/a\xef\xbf\xbd' && claude 'fix \xef\xbf\xbd \xef\xbf\xbd now'");

  // A folder is never changed, so one that holds a control character, which
  // a terminal's line editing would act on, gives no line at all. A lone
  // byte 0x85 is not UTF-8 and reads as U+FFFD; U+0085 itself is refused.
  for (const char* folder : {"/a\025b", "/a\027", "/a\nb", "/a\177", "/a\u0085b", "\001/a"})
    EXPECT_EQ(coding::command_line(folder, "claude", "fix it"), std::nullopt) << folder;
  EXPECT_EQ(coding::command_line("/a\x85 \u00a0b", "claude", "x"), "cd '/a\xef\xbf\xbd \u00a0b' && claude 'x'");
}

// Lets a real shell parse the finished line, as a terminal would, with a stub named `claude` found
// first on the path. Comparing strings could not show that the quoting means to a shell what it
// should.
TEST(AgentsCoding, HostileTasksReachTheAgentAsOneArgument) {
  files_support::TempDir tmp{"velk-task"};
  // The folder's name holds a quote, a command substitution and backticks, so the `cd` half of the
  // line is tried as well.
  const fs::path project = tmp / "it's $(a) `b` project";
  fs::create_directories(project);
  const fs::path bin = tmp / "bin";
  // The stub agent writes its arguments, one per line, and where it ran.
  write_file(bin / "claude", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$PWD\" \"$@\" > \"$OUT\"\n", fs::perms(0755));
  const fs::path out = tmp / "out";
  // Comes into being if a `touch` from one of the tasks is run as a command of its own.
  const fs::path marker = tmp / "pwned";
  const std::vector<std::string> tasks = {
      "fix it'; touch " + marker.string() + "; echo '",
      "fix $(touch " + marker.string() + ")",
      "fix `touch " + marker.string() + "`",
      "fix \"quoted\" and 'single' \\ back",
      "fix; touch " + marker.string(),
      "fix\ntouch " + marker.string(),
      "-rf --help",
      "!! history",
      "fix && touch " + marker.string() + " | cat > x",
  };
  for (const auto& task : tasks) {
    auto line = coding::command_line(project.string(), "claude", task);
    ASSERT_TRUE(line) << task;
    // Removed before each run, so that a line which doesn't reach the stub can't pass on the
    // output of the task before.
    fs::remove(out);
    // After `sh` as `$0`, the stub's folder is `$1`, the output file `$2` and the line `$3`.
    // `eval` makes the shell parse the line as if it had been typed.
    auto ran = actions::run(
        "/bin/sh",
        {"-c", "PATH=\"$1:$PATH\" OUT=\"$2\"; export PATH OUT; eval \"$3\"", "sh", bin.string(), out.string(), *line},
        10s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran.value().ok) << ran.value().err;
    // The stub wrote the number of arguments, its working folder and the arguments: there must be
    // one, in the project, equal to the cleaned task.
    EXPECT_EQ(read_file(out), "1\n" + project.string() + "\n" + *coding::clean_words(task) + "\n") << task;
    EXPECT_FALSE(fs::exists(marker)) << task;
  }
}

namespace {

struct Start : Projects {
  std::optional<Scene> scene{std::in_place};
  actions::Recorder& recorder() { return scene->recorder; }
  // Destroys the recorder together with its calls and queued answers. A reference taken earlier no
  // longer holds, so callers go through `recorder()` again.
  actions::Recorder& fresh() {
    scene.reset();
    return scene.emplace().recorder;
  }
  std::string project;
  // Gives `coding::start` a project it accepts: the folder exists and a log names it.
  void SetUp() override {
    Projects::SetUp();
    project = in_home("app");
    claude_log("-app", "x.jsonl", project, 10);
  }
};

// The command line reaches the script as an argument and is not pasted into its source, so it
// needs no AppleScript quoting on top of the shell's. The text is compared whole, with its
// two-space indents.
constexpr const char* kTerminalStart =
    "on run argv\n  tell application id \"com.apple.Terminal\"\n    do script (item 1 of argv)\n    activate\n  end "
    "tell\n"
    "  return \"ok\"\nend run";

}  // namespace

TEST_F(Start, StartsInTerminalAndSaysWhetherTheHooksAreConnected) {
  recorder().answer("/usr/bin/osascript", Ran{"ok\n", "", true});
  auto started = coding::start(project, "claude", "fix the tests");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(agents::Json(started.value()).dump(), R"({"terminal":"Terminal","connected":false})");
  EXPECT_EQ(
      recorder().calls(),
      (std::vector<actions::Call>{
          {"/usr/bin/osascript", {"-e", kTerminalStart, "cd '" + project + "' && claude 'fix the tests'"}, 60s}}));
  EXPECT_EQ(std::string(kTerminalStart).size(), 131u);

  ASSERT_TRUE(agents::connect("codex", data).ok());
  // With both apps running, the task goes to iTerm2. Above, with neither in the workspace, it went
  // to Terminal.
  platform::stand_in::set_workspace({{.pid = 10, .bundle_id = "com.apple.Terminal", .name = "Terminal"},
                                     {.pid = 11, .bundle_id = "com.googlecode.iterm2", .name = "iTerm2"}});
  auto iterm = agents::commands::mac_start_coding_task(project, "codex", "go");
  ASSERT_TRUE(iterm.ok()) << iterm.error();
  EXPECT_EQ(iterm.value().dump(), R"({"terminal":"iTerm2","connected":true})");
  // The script is checked by its length alone, so a change to its text has to bring this number
  // along.
  EXPECT_EQ(recorder().calls().back().args[1].size(), 230u) << "the iTerm2 start script";
}

TEST_F(Start, RefusalsAndFailures) {
  recorder().answer("/usr/bin/osascript", Ran{"", "", true});
  // A path must equal the listed one exactly: a slash at the end is enough for a refusal, although
  // such a slash is dropped when logs are read.
  struct Case {
    std::string path, agent, task, error;
  } cases[] = {
      {project + "/", "claude", "x", "Velk only starts a coding agent in a project one has worked in."},
      {home.string(), "claude", "x", "Velk only starts a coding agent in a project one has worked in."},
      {project, "Claude", "x", "That task can't be handed over as it is: say it in a sentence or two."},
      {project, "claude", " -!- ", "That task can't be handed over as it is: say it in a sentence or two."},
      {project, "claude", std::string(601, 'x'),
       "That task can't be handed over as it is: say it in a sentence or two."},
  };
  for (const auto& c : cases) EXPECT_EQ(coding::start(c.path, c.agent, c.task).error(), c.error) << c.path << c.agent;
  // A listed project whose folder holds a control character is refused by its
  // own sentence, before the agent and the task are looked at.
  const char* const names[] = {"a\025b", "a\027", "a\nb", "a\177", "a\u0085b"};
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string folder = in_home(names[i]);
    claude_log("-control-" + std::to_string(i), "x.jsonl", folder, 10);
    // The second pair has an unknown agent and an empty task. That it still gets the sentence
    // about the folder proves the order of the checks.
    for (const auto& [agent, task] : {std::pair{"claude", "fix the tests"}, std::pair{"Claude", ""}}) {
      auto started = coding::start(folder, agent, task);
      EXPECT_EQ(started.ok() ? "started" : started.error(),
                "That project's folder name holds a control character, so it can't be typed into a terminal.")
          << folder << " " << agent;
    }
  }
  EXPECT_TRUE(recorder().calls().empty()) << "nothing is run for a refused task";
  // The recorded answer has no output, so starting goes by the `ok` flag. `show_app` is stricter
  // and wants the word `ok` from its script.
  EXPECT_TRUE(coding::start(project, "claude", std::string(600, 'x')).ok());

  // A refusal with code -1743 becomes the short form `automation:` and the app's name. Other error
  // output is trimmed and cut to 200 characters plus an ellipsis, and an error of the runner
  // itself is passed on unchanged.
  const std::pair<velk::Result<Ran>, std::string> failures[] = {
      {Ran{"", "execution error: Not authorized to send Apple events to Terminal. (-1743)", false},
       "automation:Terminal"},
      {Ran{"", "  " + std::string(250, 'e') + "\n", false}, std::string(200, 'e') + "\u2026"},
      {Ran{"", "", false}, ""},
      {velk::Err{"/usr/bin/osascript did not finish within 60s"}, "/usr/bin/osascript did not finish within 60s"},
  };
  for (const auto& [answer, error] : failures) {
    // A fresh recorder for each case, because the old one would go on giving its last answer.
    fresh().answer("/usr/bin/osascript", answer);
    EXPECT_EQ(coding::start(project, "claude", "x").error(), error);
  }
  agents_support::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(coding::start(project, "claude", "x").error(), "this Mac has no home folder set");
}

// ---- An agent's terminal to the front ----

namespace {

// The process list as a Mac's /bin/ps writes it.
constexpr const char* kMacPs =
    "    1     0 ??\n"
    "  400     1 ??\n"
    "  501   400 ??\n"
    "  502   501 ttys003\n"
    "  503   502 ttys003\n"
    "  610     1 ttys004\n"
    "  junk line\n"
    "  700\n"
    "  701   502\n";

// Derives from the plain test class, as `show_app` and `front` work from the process list and the
// workspace and not from logs in a home folder.
struct Front : ::testing::Test {
  std::optional<Scene> scene{std::in_place};
  actions::Recorder& recorder() { return scene->recorder; }
  actions::Recorder& fresh() {
    scene.reset();
    return scene.emplace().recorder;
  }
};

}  // namespace

TEST(AgentsTerminal, TheProcessTableAndTheLineage) {
  const auto table = agents::process_table(kMacPs);
  // Two of the nine lines are dropped: `junk line` has no numbers and `700` has no parent. `701`
  // lacks just its terminal and stays, with an empty one.
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table.at(501).parent, 400);
  EXPECT_EQ(table.at(501).tty, "??");
  EXPECT_EQ(table.at(701).tty, "");
  EXPECT_EQ(agents::process_table("+5 -1 x\r\n5 2 y\n2147483648 1 z\n").at(5).tty, "y") << "the later line wins";
  // Ids must fit into 32 signed bits. 2147483648 is one too many, and the line is dropped rather
  // than wrapped to a negative id.
  EXPECT_EQ(agents::process_table("2147483648 1 z\n").size(), 0u);
  // Leading zeros are still a decimal number, however many there are.
  const auto zeros =
      agents::process_table("000000000042 -0000000000001 a\n+00002147483647 0 b\n0000000002147483648 1 c\n");
  ASSERT_EQ(zeros.size(), 2u);
  EXPECT_EQ(zeros.at(42).parent, -1);
  EXPECT_EQ(zeros.at(INT32_MAX).tty, "b");
  // The lower bound is kept as exactly: -2147483648 stays and -2147483649 goes.
  EXPECT_EQ(agents::process_table("-2147483648 1 m\n-2147483649 1 n\n").size(), 1u);

  // 502 comes first, followed by its parents 501 and 400, and the walk stops short of process 1.
  // Then comes 503, whose parent 502 is already listed.
  EXPECT_EQ(agents::lineage(table, "ttys003"), (std::vector<int32_t>{502, 501, 400, 503}));
  EXPECT_EQ(agents::lineage(table, "ttys004"), (std::vector<int32_t>{610}));
  EXPECT_TRUE(agents::lineage(table, "ttys009").empty());

  // A loop ends at an id already listed; a chain stops after 32 ids.
  EXPECT_EQ(agents::lineage(agents::process_table("10 11 ttys1\n11 10 x\n"), "ttys1"), (std::vector<int32_t>{10, 11}));
  std::string chain;
  // The parent is the next higher id, and 100 alone has the terminal, so one walk could cover all
  // 50 rows if it were not stopped.
  for (int i = 100; i < 150; ++i)
    chain += std::to_string(i) + " " + std::to_string(i + 1) + (i == 100 ? " ttys2\n" : " x\n");
  EXPECT_EQ(agents::lineage(agents::process_table(chain), "ttys2").size(), 32u);
}

TEST_F(Front, DeviceNamesAreCheckedBeforeAnythingRuns) {
  for (const char* ok_name : {"ttys0", "ttys9999"}) EXPECT_TRUE(agents::valid_tty(ok_name));
  // A name is `ttys` and one to four digits, in lower case and without `/dev/`: `ttys9999` passes
  // and `ttys00001` does not.
  for (const char* bad : {"ttys", "ttys00001", "ttys00a", "TTYS001", "/dev/ttys001", "", "pts/3"}) {
    EXPECT_EQ(terminal::show_app(bad).error(), "Velk doesn't know which terminal that was.") << bad;
    EXPECT_EQ(coding::front(bad, "claude").error(), "Velk doesn't know which terminal that was.") << bad;
  }
  // A wrong agent gets the sentence about the terminal too, and gets it before a process list is
  // asked for.
  for (const char* agent : {"Claude", "claude-code"})
    EXPECT_EQ(coding::front("ttys003", agent).error(), "Velk doesn't know which terminal that was.");
  EXPECT_TRUE(recorder().calls().empty());
}

TEST_F(Front, AProcessIsATerminalAppWhenItIsARegularAppWithABundleId) {
  // Apps without a policy of their own count as regular here, while policies 1 and 2 are turned
  // away. An empty bundle id is treated like a missing one, and an empty name likewise gives way
  // to the id.
  platform::stand_in::set_workspace({
      {.pid = 10, .bundle_id = "com.apple.Terminal", .name = "Terminal"},
      {.pid = 11, .bundle_id = "dev.warp.Warp"},
      {.pid = 12, .bundle_id = "dev.warp.Warp", .name = ""},
      {.pid = 13, .name = "No id"},
      {.pid = 14, .bundle_id = "", .name = "Empty id"},
      {.pid = 15, .bundle_id = "com.example.helper", .name = "Helper", .activation_policy = 1},
      {.pid = 16, .bundle_id = "com.example.daemon", .name = "Daemon", .activation_policy = 2},
  });
  struct Case {
    int32_t pid;
    std::optional<std::string> bundle, name;
  } cases[] = {
      {10, "com.apple.Terminal", "Terminal"}, {11, "dev.warp.Warp", "dev.warp.Warp"},  // no name: the id stands for it
      {12, "dev.warp.Warp", "dev.warp.Warp"}, {13, std::nullopt, std::nullopt},
      {14, std::nullopt, std::nullopt},       {15, std::nullopt, std::nullopt},
      {16, std::nullopt, std::nullopt},       {99, std::nullopt, std::nullopt},  // not running
  };
  for (const auto& c : cases) {
    const auto app = terminal::app_of(c.pid);
    // Both parts are compared as optionals, so a process that is refused must yield neither bundle
    // nor name.
    EXPECT_EQ(app ? std::optional(app->bundle) : std::nullopt, c.bundle) << c.pid;
    EXPECT_EQ(app ? std::optional(app->name) : std::nullopt, c.name) << c.pid;
  }
}

TEST_F(Front, TheTerminalFoundUpTheLineageComesForward) {
  recorder().answer("/bin/ps", Ran{kMacPs, "", true});
  recorder().answer("/usr/bin/osascript", Ran{"ok\n", "", true});
  // The lineage of `ttys003` meets 501 before 400. 501 is an app too but not a regular one, so the
  // search goes on up to Terminal.
  platform::stand_in::set_workspace(
      {{.pid = 400, .bundle_id = "com.apple.Terminal", .name = "Terminal"},
       {.pid = 501, .bundle_id = "com.example.helper", .name = "Helper", .activation_policy = 1}});
  auto shown = agents::commands::agents_show("ttys003");
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(shown.value(), "Terminal");
  const auto calls = recorder().calls();
  ASSERT_EQ(calls.size(), 2u);
  // The `=` after a column name leaves its header empty, so the output starts with the first
  // process.
  EXPECT_EQ(calls[0], (actions::Call{"/bin/ps", {"-axo", "pid=,ppid=,tty="}, 5s}));
  EXPECT_EQ(calls[1].args.size(), 3u);
  EXPECT_EQ(calls[1].args[1].size(), 371u) << "the Terminal tab script";
  EXPECT_EQ(calls[1].args[2], "/dev/ttys003");
  EXPECT_EQ(calls[1].limit, 10s);

  // The script finds no tab: Terminal still comes forward through open.
  fresh().answer("/bin/ps", Ran{kMacPs, "", true});
  // The script ran without an error but reports `none`, which is told apart from `ok` by the
  // output and not by the flag.
  recorder().answer("/usr/bin/osascript", Ran{"none\n", "", true});
  recorder().answer("/usr/bin/open", Ran{"", "", true});
  platform::stand_in::set_workspace({{.pid = 400, .bundle_id = "com.apple.Terminal", .name = "Terminal (EN)"}});
  auto opened = terminal::show_app("ttys003");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().bundle, "com.apple.Terminal");
  EXPECT_EQ(opened.value().name, "Terminal (EN)");
  EXPECT_EQ(recorder().calls().back(), (actions::Call{"/usr/bin/open", {"-b", "com.apple.Terminal"}, 5s}));

  // Another terminal app: only open, with its own name (or its id for none).
  platform::stand_in::set_workspace({{.pid = 501, .bundle_id = "dev.warp.Warp"}});
  // Still the same scene: `/bin/ps` and `/usr/bin/open` repeat their last answers. 501 now is a
  // regular app and comes before 400 in the lineage.
  auto warp = terminal::show_app("ttys003");
  ASSERT_TRUE(warp.ok());
  EXPECT_EQ(warp.value().name, "dev.warp.Warp");
  fresh().answer("/bin/ps", Ran{kMacPs, "", true});
  recorder().answer("/usr/bin/open", Ran{"", "", false});
  EXPECT_EQ(terminal::show_app("ttys003").error(), "Velk couldn't find the terminal it runs in.");
}

TEST_F(Front, WithoutALineageTheRunningTerminalsAreAsked) {
  recorder().answer("/bin/ps", Ran{"", "ps: not allowed", false});
  recorder().answer("/usr/bin/osascript", Ran{"none", "", true});
  EXPECT_EQ(terminal::show_app("ttys003").error(), "Velk couldn't find the terminal it runs in.");
  // An app that isn't running isn't asked: sending it an Apple event could start it.
  EXPECT_TRUE(recorder().calls_to("/usr/bin/osascript").empty()) << "neither terminal runs";

  platform::stand_in::set_workspace({{.pid = 20, .bundle_id = "com.apple.Terminal", .name = "Terminal"},
                                     {.pid = 21, .bundle_id = "com.googlecode.iterm2", .name = "iTerm2"}});
  fresh().answer("/bin/ps", Ran{"", "ps: not allowed", false});
  recorder().answer("/usr/bin/osascript", Ran{"none", "", true});
  // Answers are used up in order, so Terminal's script gets `none` and iTerm2's gets this one.
  recorder().answer("/usr/bin/osascript", Ran{"OK", "", true});
  EXPECT_EQ(terminal::show_app("ttys003").error(), "Velk couldn't find the terminal it runs in.") << "OK is not ok";
  fresh().answer("/bin/ps", Ran{"", "ps: not allowed", false});
  recorder().answer("/usr/bin/osascript", Ran{"none", "", true});
  // White space around the word is trimmed, but its case must match.
  recorder().answer("/usr/bin/osascript", Ran{" ok\n", "", true});
  auto iterm = terminal::show_app("ttys003");
  ASSERT_TRUE(iterm.ok()) << iterm.error();
  EXPECT_EQ(iterm.value().name, "iTerm2");
  EXPECT_EQ(recorder().calls().back().args[1].size(), 461u) << "the iTerm2 tab script";

  fresh().answer("/bin/ps", Ran{"", "ps: not allowed", false});
  // The runner's own error ends the search and is returned as it is, instead of being taken for a
  // tab that wasn't found.
  recorder().answer("/usr/bin/osascript", velk::Err{"could not start /usr/bin/osascript: No such file or directory"});
  EXPECT_EQ(terminal::show_app("ttys003").error(), "could not start /usr/bin/osascript: No such file or directory");
}

// The `+` in the state column marks the foreground process group of a terminal. A script run by
// `node` counts by its file name, and `codex` may carry a platform suffix, but a shell that merely
// has the agent's name in its `-c` text does not count.
TEST(AgentsTerminal, AnAgentInTheForegroundOfItsTerminal) {
  struct Case {
    std::string line, agent;
    bool in_front;
  } cases[] = {
      {"ttys003 S+ node /usr/local/bin/claude --resume", "claude", true},
      {"ttys003 S node /usr/local/bin/claude --resume", "claude", false},
      {"ttys003 S+ /bin/zsh -c claude", "claude", false},
      {"ttys003 S+ /opt/tools/codex-aarch64-apple-darwin", "codex", true},
      {"ttys004 S+ claude", "claude", false},
      {"ttys003 S+", "claude", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coding::agent_in_front("ttys001 Ss -zsh\n" + c.line + "\n", "ttys003", c.agent), c.in_front) << c.line;
}

TEST_F(Front, TheAgentMustStillRunThere) {
  recorder().answer("/bin/ps", Ran{"ttys003 S+ node /usr/local/bin/claude\n", "", true});
  EXPECT_EQ(coding::front("ttys003", "codex").error(), "agent-gone");
  // The doubled `w` lifts the limit on line width, so a long command line isn't cut before the
  // agent's name.
  EXPECT_EQ(recorder().calls()[0], (actions::Call{"/bin/ps", {"-axww", "-o", "tty=,stat=,args="}, 5s}));

  // The output names the agent, but the listing failed, so it isn't relied on and the agent counts
  // as gone.
  fresh().answer("/bin/ps", Ran{"ttys003 S+ node /usr/local/bin/claude\n", "", false});
  EXPECT_EQ(coding::front("ttys003", "claude").error(), "agent-gone");
  fresh().answer("/bin/ps", velk::Err{"/bin/ps did not finish within 5s"});
  EXPECT_EQ(coding::front("ttys003", "claude").error(), "/bin/ps did not finish within 5s");

  // In front: the second listing finds iTerm2 up the lineage.
  fresh().answer("/bin/ps", Ran{"ttys003 S+ node /usr/local/bin/claude\n", "", true});
  // Queued behind the first answer for the same program: `front` lists processes once to find the
  // agent and `show_app` a second time for the lineage, where 301 on `ttys003` leads up to 300.
  recorder().answer("/bin/ps", Ran{"300 1 ??\n301 300 ttys003\n", "", true});
  recorder().answer("/usr/bin/osascript", Ran{"ok", "", true});
  platform::stand_in::set_workspace({{.pid = 300, .bundle_id = "com.googlecode.iterm2", .name = "iTerm"}});
  auto front = agents::commands::mac_coding_agent_front("ttys003", "claude");
  ASSERT_TRUE(front.ok()) << front.error();
  // The app calls itself `iTerm` in the workspace, yet the answer says `iTerm2`: when the tab
  // script succeeds, a fixed name is returned. Coming forward through `open` keeps the app's own
  // name, as with `Terminal (EN)` above.
  EXPECT_EQ(front.value().dump(), R"({"bundle":"com.googlecode.iterm2","terminal":"iTerm2"})");
}
