/*
 * Checks the shell script that the agents run and the functions that install it, read its reports,
 * answer its requests and edit the agents' files. Run plainly, the script appends one line to the
 * event log; with --approve it writes a request into the approvals folder and waits for an answer
 * file, but only while the "alive" stamp is fresh. The script tests run it for real under /bin/sh
 * in a folder whose name needs quoting. The others work on text or temporary folders: reading
 * JSON, keeping copies, replacing files whole, finding the notify line and following a moved data
 * folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <ctime>
#include <thread>

#include "agents/approvals.h"
#include "agents/codex.h"
#include "agents/connect.h"
#include "agents/events.h"
#include "agents/hook.h"
#include "agents/lines_with_endings.h"
#include "agents/moved.h"
#include "agents_support.h"
#include "files_support.h"
#include "platform/run.h"
#include "support.h"
#include "util/fd.h"

using namespace std::chrono_literals;
using files_support::read_file;
using files_support::TempDir;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

// The hook script's text as the agents must find it, with the two places
// filled in by the caller.
std::string expected_script(const std::string& events, const std::string& approvals) {
  // The terminal of the calling agent is kept only if it looks like ttys0 to ttys9999, else left
  // empty. With --approve the request is named by seconds and process id, and its answer shares
  // that stem. It is written as .tmp and renamed, so a reader never sees half of it, and the exit
  // trap removes all three files. The wait is 1200 rounds of 0.25 s, about 300 s; rounds 19, 39
  // and so on look at the stamp again, so the script gives up early once the program is gone.
  return "#!/bin/sh\n"
         "# VelkOS: tells the notch what a coding agent is doing. Installed from\n"
         "# Settings > Velk > Coding agents; Disconnect there removes it.\n"
         "f=" +
         events +
         "\n"
         "t=$(ps -o tty= -p \"$PPID\" 2>/dev/null | tr -d ' ')\n"
         "case \"$t\" in ttys[0-9]|ttys[0-9][0-9]|ttys[0-9][0-9][0-9]|ttys[0-9][0-9][0-9][0-9]) ;; *) t= ;; esac\n"
         "if [ \"$1\" = --approve ]; then\n"
         "  d=" +
         approvals +
         "\n"
         "  alive() { h=$(cat \"$d/alive\" 2>/dev/null); case \"$h\" in ''|*[!0-9]*) return 1;; esac; [ $(($(date +%s) "
         "- h)) -lt 30 ]; }\n"
         "  alive || exit 0\n"
         "  q=\"$d/$(date +%s)-$$.json\"\n"
         "  a=\"${q%.json}.answer\"\n"
         "  trap 'rm -f \"$q\" \"$q.tmp\" \"$a\"' EXIT\n"
         "  trap 'exit 0' HUP INT TERM\n"
         "  b=$(tr -d '\\n')\n"
         "  printf '{\"velkos_tty\":\"%s\",\"hook\":%s}' \"$t\" \"$b\" > \"$q.tmp\" && mv \"$q.tmp\" \"$q\" || exit 0\n"
         "  i=0\n"
         "  while [ \"$i\" -lt 1200 ]; do\n"
         "    if [ -f \"$a\" ]; then cat \"$a\"; exit 0; fi\n"
         "    if [ $((i % 20)) -eq 19 ] && ! alive; then exit 0; fi\n"
         "    sleep 0.25\n"
         "    i=$((i + 1))\n"
         "  done\n"
         "  exit 0\n"
         "fi\n"
         "if [ -n \"$1\" ]; then b=$(printf '%s' \"$1\" | tr -d '\\n'); else b=$(tr -d '\\n'); fi\n"
         "[ -n \"$b\" ] && printf '{\"velkos_tty\":\"%s\",\"hook\":%s}\\n' \"$t\" \"$b\" >> \"$f\"\n"
         "exit 0\n";
}

// Runs the installed script under /bin/sh as an agent would: `input` on its
// standard input, `args` after it.
velk::Result<actions::Ran> run_hook(const fs::path& script, const std::string& input,
                                    std::vector<std::string> args = {}, std::chrono::milliseconds limit = 10s) {
  // Input and script path travel as arguments instead of being pasted into the shell text, so
  // quotes and dollar signs in them stay as they are. "sh" fills $0, and after shift 2 only the
  // agent's own arguments are left in "$@".
  std::vector<std::string> all = {"-c", "input=$1; script=$2; shift 2; printf '%s' \"$input\" | \"$script\" \"$@\"",
                                  "sh", input, script.string()};
  all.insert(all.end(), args.begin(), args.end());
  return actions::run("/bin/sh", all, limit);
}

// The current time in the form of the stamp. A negative offset makes an older one:
// now_seconds(-30) is just too old, as the script wants an age below 30.
std::string now_seconds(long offset = 0) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

// An app data folder whose path needs quoting in the script.
struct HookFolder : ::testing::Test {
  TempDir tmp{"velk-hook"};
  // Left unquoted, the quote would break the script's syntax, the space would split the path and
  // $(folder) would run a command.
  fs::path data = tmp / "it's a $(folder)";
  // The paths are built from data, and members are initialised in the order they are declared, so
  // these must stay below it. script is filled in by SetUp.
  fs::path script, approvals = data / "approvals", events = data / "agent-events.jsonl";

  // The install happens here and not in a constructor, because limits() is virtual: a base
  // constructor would not yet reach the version of a derived fixture.
  void SetUp() override {
    auto installed = agents::install_script(data, limits());
    ASSERT_TRUE(installed.ok()) << installed.error();
    script = installed.value();
  }
  virtual agents::ScriptLimits limits() const { return {}; }
};

}  // namespace

TEST_F(HookFolder, InstallsTheScriptByteForByteAndRunnable) {
  EXPECT_EQ(script, data / "bin" / "velkos-agent-event");
  // The single quote in "it's" becomes '\'' while the space and $(folder) need no change, since
  // single quotes already keep the shell from reading them.
  const std::string q_events = "'" + tmp.path().string() + "/it'\\''s a $(folder)/agent-events.jsonl'";
  const std::string q_approvals = "'" + tmp.path().string() + "/it'\\''s a $(folder)/approvals'";
  EXPECT_EQ(read_file(script), expected_script(q_events, q_approvals));
  EXPECT_EQ(files_support::mode_of(script), 0755u);
  EXPECT_TRUE(fs::is_directory(approvals));
  EXPECT_EQ(files_support::mode_of(approvals), 0700u);
  EXPECT_EQ(read_file(events), "") << "made empty and private, before any report";
  EXPECT_EQ(files_support::mode_of(events), 0600u);

  // A second install puts a whole new script in place; a shell still reading
  // the old one reads it to its end.
  write_file(script, "junk", fs::perms(0600));
  // Opened before the second install, this descriptor stays with the old file, as a shell in the
  // middle of running it would.
  velk::Fd running(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(running);
  ASSERT_TRUE(agents::install_script(data).ok());
  EXPECT_EQ(read_file(script), expected_script(q_events, q_approvals));
  // Unlike the settings, the script does not keep the mode of the file it replaces: 0600 becomes
  // 0755 again, since it has to be runnable.
  EXPECT_EQ(files_support::mode_of(script), 0755u);
  char old[8] = {};
  // Four bytes, the old "junk", are still there. Had the install written into the existing file,
  // the new script's text would show up here.
  EXPECT_EQ(::read(running.get(), old, sizeof old), 4);
  EXPECT_EQ(std::string(old), "junk");
}

TEST_F(HookFolder, ReportsAppendOneLineEach) {
  // The report comes from the first argument if that is not empty, else from standard input. Line
  // feeds are dropped so that a report takes one line of the log, but carriage returns stay. Input
  // of nothing but line feeds leaves nothing to write. The terminal is empty throughout, as Linux
  // names terminals in another form than the script accepts.
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string line;  // empty: nothing written
  } cases[] = {
      {"", {R"({"type":"agent-turn-complete"})"}, R"({"velkos_tty":"","hook":{"type":"agent-turn-complete"}})"},
      {"{\n  \"hook_event_name\": \"Stop\",\r\n  \"x\": 1\n}\n",
       {},
       "{\"velkos_tty\":\"\",\"hook\":{  \"hook_event_name\": \"Stop\",\r  \"x\": 1}}"},
      {R"({"from":"stdin"})", {""}, R"({"velkos_tty":"","hook":{"from":"stdin"}})"},
      {"", {""}, ""},
      {"\n\n", {}, ""},
  };
  for (const auto& c : cases) {
    // The install made an empty log. Removing it lets a missing file prove that the script wrote
    // nothing.
    fs::remove(events);
    auto ran = run_hook(script, c.input, c.args);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran.value().ok);
    EXPECT_EQ(ran.value().out, "");
    if (c.line.empty()) {
      EXPECT_FALSE(fs::exists(events)) << c.input;
    } else {
      EXPECT_EQ(read_file(events), c.line + "\n") << c.input;
    }
  }
  // Reports add up.
  ASSERT_TRUE(run_hook(script, "{\"n\":1}").ok());
  ASSERT_TRUE(run_hook(script, "{\"n\":2}").ok());
  EXPECT_EQ(read_file(events), "{\"velkos_tty\":\"\",\"hook\":{\"n\":1}}\n{\"velkos_tty\":\"\",\"hook\":{\"n\":2}}\n");
}

TEST_F(HookFolder, ARequestGoesNowhereWhileTheProgramIsNotAlive) {
  // No stamp, an empty one, one exactly at the limit, one long past it, and two that are not all
  // digits. The time that passes before the script looks only makes the third older, so it cannot
  // slip below 30 s.
  const std::optional<std::string> stamps[] = {std::nullopt,        "",     now_seconds(-30), now_seconds(-300),
                                               now_seconds() + "a", "12 34"};
  for (const auto& stamp : stamps) {
    fs::remove(approvals / "alive");
    if (stamp) write_file(approvals / "alive", *stamp);
    // A request would be written before its wait: none ever appears, not even
    // for a moment. The run's limit only ends a script that hangs, so it is
    // as long as a loaded machine may need.
    testing_support::Watch requests(approvals, IN_CREATE | IN_MOVED_TO);
    auto ran = run_hook(script, R"({"tool_name":"Bash"})", {"--approve"}, 120s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran.value().ok);
    EXPECT_EQ(ran.value().out, "");
    EXPECT_EQ(requests.seen(), std::vector<std::string>{}) << "for stamp " << stamp.value_or("(none)");
    // The folder may hold the stamp itself, where there is one, and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(approvals), fs::directory_iterator()), stamp ? 1 : 0)
        << "no request file for stamp " << stamp.value_or("(none)");
  }
}

TEST_F(HookFolder, ARequestWaitsForItsAnswerAndCleansUp) {
  // Still fresh, as 25 is below 30, and the line feed is lost when the shell reads the file. The
  // margin is short: the script looks again after 19 rounds, about 4.75 s, when the stamp is
  // nearly 30 s old, so the answer has to come before that.
  write_file(approvals / "alive", now_seconds(-25) + "\n");
  std::optional<velk::Result<actions::Ran>> ran;
  // The script does not return until it is answered, so it runs on a thread of its own while the
  // test plays the program's part. ran is read only after the join.
  std::thread agent([&] { ran = run_hook(script, "{\"tool_name\":\n\"Bash\"}", {"--approve"}, 20s); });

  fs::path request;
  // Waits at most 400 times 10 ms, about four seconds. A request still being written ends in
  // .json.tmp, whose extension is .tmp, so it is not picked up early.
  for (int i = 0; i < 400 && request.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(approvals))
      if (e.path().extension() == ".json") request = e.path();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(request.empty()) << "no request file appeared";
  EXPECT_EQ(read_file(request), R"({"velkos_tty":"","hook":{"tool_name":"Bash"}})");
  // Answers appear whole: written aside, then renamed.
  const std::string answer = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})";
  // The script looks for its answer under the request's name with .json replaced by .answer; any
  // other name would go unnoticed.
  fs::path answer_path = request;
  answer_path.replace_extension(".answer");
  write_file(fs::path(answer_path.string() + ".tmp"), answer);
  fs::rename(answer_path.string() + ".tmp", answer_path);
  agent.join();

  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->error() : "");
  EXPECT_EQ(ran->value().out, answer);
  // Both files are gone because the script's exit trap removes them, so an answered request cannot
  // be listed again.
  EXPECT_FALSE(fs::exists(request));
  EXPECT_FALSE(fs::exists(answer_path));
}

// The event log holds the agents' tool inputs: the owner's alone, whatever
// the umask of the agent that appends, and kept so when it is emptied or made
// anew by the script.
TEST_F(HookFolder, TheEventLogIsTheOwnersAlone) {
  // The umask belongs to the whole process and passes to the programs it starts. It is set to a
  // known value for the script and put back at the end, whichever way the test leaves.
  struct ScopedUmask {
    mode_t before = ::umask(022);
    ~ScopedUmask() { ::umask(before); }
  } umask_022;
  const fs::path log = events;
  ASSERT_TRUE(run_hook(script, "{\"n\":1}").ok());
  // Appending does not change the mode of an existing file, so the log made by the install stays
  // private.
  EXPECT_EQ(files_support::mode_of(log), 0600u);

  // Made anew by a report after someone removed it: narrowed by the next read.
  fs::remove(log);
  ASSERT_TRUE(run_hook(script, "{\"n\":2}").ok());
  // The shell creates files with 0666 less the umask: without the bits of 022 that gives 0644.
  ASSERT_EQ(files_support::mode_of(log), 0644u) << "the script appends under the agent's umask";
  auto read = agents::events(data, 0);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().lines.size(), 1u);
  EXPECT_EQ(files_support::mode_of(log), 0600u);

  // A wide log left from before: narrowed by the install, and emptied in place.
  write_file(log, std::string(agents::kEventsEmptyAt - 1, 'x') + "\n", fs::perms(0644));
  // The log written above is exactly kEventsEmptyAt bytes long, one line feed included, which is
  // the size the emptying below needs.
  ASSERT_TRUE(agents::install_script(data).ok());
  EXPECT_EQ(files_support::mode_of(log), 0600u);
  // Widened once more, so that the mode checked after the emptying cannot simply be left over from
  // the install.
  fs::permissions(log, fs::perms(0640));
  const ino_t before = agents_support::inode_of(log);
  velk::Fd appender(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));  // an agent in mid-report
  ASSERT_TRUE(appender);
  // The offset equals the log's size, so everything in it has been read. Only then may it be
  // emptied, and the returned offset goes back to 0 to match.
  auto emptied = agents::events(data, agents::kEventsEmptyAt);
  ASSERT_TRUE(emptied.ok()) << emptied.error();
  EXPECT_EQ(emptied.value().offset, 0u);
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(agents_support::inode_of(log), before) << "emptied in place";
  EXPECT_EQ(files_support::mode_of(log), 0600u);
  // With O_APPEND each write goes to the current end of the file. After the emptying that is byte
  // 0, so the report lands at the start with no gap before it. Had the log been replaced by a new
  // file, this write would have gone to the old one and been lost.
  ASSERT_EQ(::write(appender.get(), "{}\n", 3), 3);
  EXPECT_EQ(agents::events(data, 0).value().lines, std::vector<std::string>{"{}"}) << "the late report is kept";
}

// A link at the approvals folder's name leads elsewhere: nothing is made,
// narrowed, stamped or answered there.
TEST(AgentsFiles, ALinkAtTheApprovalsFolderIsRefused) {
  TempDir tmp;
  const fs::path data = tmp / "data", elsewhere = tmp / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  // Set explicitly so that the umask has no say. If the link were followed, making the folder
  // private would turn this into 0700 and show below.
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directory_symlink(elsewhere, data / "approvals");
  // A request waits behind the link: following it would make waiting() list this file and answer()
  // find it.
  write_file(elsewhere / "100-1.json", R"({"velkos_tty":"","hook":{}})");

  auto installed = agents::install_script(data);
  ASSERT_FALSE(installed.ok());
  // rfind with position 0 tests for a beginning; the rest of the message is left open.
  EXPECT_EQ(installed.error().rfind("Could not make the approvals folder: ", 0), 0u) << installed.error();
  // The approvals folder is made before the script goes in, so a refusal there leaves no script
  // behind.
  EXPECT_FALSE(fs::exists(data / "bin" / "velkos-agent-event"));

  EXPECT_TRUE(agents::waiting(data).empty());
  EXPECT_FALSE(agents::answer(data, "100-1", "allow").ok());
  EXPECT_EQ(files_support::mode_of(elsewhere), 0755u);
  EXPECT_FALSE(fs::exists(elsewhere / "alive"));
  EXPECT_FALSE(fs::exists(elsewhere / "100-1.answer"));
  EXPECT_TRUE(fs::is_symlink(data / "approvals"));

  // In the real folder, a link planted at the stamp's name is replaced, and
  // what it led to is left alone.
  fs::remove(data / "approvals");
  fs::create_directories(data / "approvals");
  write_file(tmp / "victim", "victim", fs::perms(0644));
  fs::create_symlink(tmp / "victim", data / "approvals" / "alive");
  // Called for its side effect: listing the waiting requests also renews the stamp.
  agents::waiting(data);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "approvals" / "alive")));
  EXPECT_EQ(files_support::mode_of(data / "approvals" / "alive"), 0600u);
  EXPECT_EQ(read_file(tmp / "victim"), "victim");
  EXPECT_EQ(files_support::mode_of(tmp / "victim"), 0644u);
}

// A program started while the script is being replaced must not keep the
// new script open for writing: running it would fail with "Text file busy".
TEST_F(HookFolder, TheScriptRunsRightAfterAnInstallWhileProgramsStart) {
  // The script's own helpers (ps, cat) are not found: each run then costs
  // little more than its start, which is what is tried here.
  fs::create_directories(tmp / "no programs");
  // Copied into a string at once, because the pointer getenv returns may not outlive the setenv
  // that follows.
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp / "no programs").c_str(), 1);
  // PATH belongs to the whole process, and later tests need the real one. The destructor restores
  // it however this test ends.
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{path_before};
  std::atomic<bool> installing{true};
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  // These threads start programs without pause while the main thread installs and runs the script.
  // Each start is a chance to inherit a descriptor that the install has open for writing. The
  // program is given by its full path, since PATH leads nowhere now.
  for (int i = 0; i < 3; ++i) {
    starters.emplace_back([&] {
      while (installing) started += actions::run("/bin/true", {}, 5s).ok();
    });
  }
  int runs = 0;
  std::string error;
  // The first error is stored and ends the loop. An ASSERT here would leave the function with
  // threads still running, and destroying a joinable std::thread ends the whole process.
  for (; runs < 100 && error.empty(); ++runs) {
    if (auto installed = agents::install_script(data); !installed.ok()) {
      error = installed.error();
    } else if (auto ran = actions::run(script.string(), {"--approve"}, 5s); !ran.ok()) {  // no stamp: ends at once
      error = ran.error();
    }
  }
  // The flag has to fall before the joins, as the threads loop until they see it.
  installing = false;
  for (auto& t : starters) t.join();
  EXPECT_EQ(error, "") << "after " << runs << " installs";
  // If no program had started, the loop above would have passed without trying anything.
  EXPECT_GT(started.load(), 0);
}

namespace {
// The same stamp age of 30 s but only four rounds of waiting in place of 1200, so that a request
// can run out in about a second.
struct ShortHook : HookFolder {
  agents::ScriptLimits limits() const override { return {30, 4}; }
};
}  // namespace

TEST_F(ShortHook, ARequestNobodyAnswersEndsSilentlyAfterItsRounds) {
  // A fresh stamp makes sure that the script asks, and that it ends because its rounds are used up
  // and not because the program seems gone.
  write_file(approvals / "alive", now_seconds());
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_hook(script, "{}", {"--approve"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran.value().out, "");
  // Four rounds take a second; the bound is a little lower to leave room for small differences in
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "four rounds of 0.25 s";
  EXPECT_EQ(std::distance(fs::directory_iterator(approvals), fs::directory_iterator()), 1) << "only the stamp is left";
}

// A relative, an empty and an unset home all give the same sentence. A relative one would
// otherwise depend on the folder the program was started in.
TEST(AgentsFiles, HomeIsAnAbsoluteHomeOrAClearSentence) {
  for (const auto& value :
       {std::optional<std::string>("relative/home"), std::optional<std::string>(""), std::optional<std::string>()}) {
    testing_support::ScopedHome scoped(value);
    auto h = agents::home();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), "This Mac has no home folder set.");
  }
  testing_support::ScopedHome scoped("/Users/someone");
  EXPECT_EQ(agents::home().value(), fs::path("/Users/someone"));
}

TEST(AgentsFiles, ReadJsonKeepsOrderAndRefusesWhatIsNotPlainJson) {
  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  // A missing file and one of only white space both give null instead of an error, so callers can
  // treat them as settings not yet made. In the row with "b" before "a" the keys must come back in
  // the order written, since that order is what gets saved again. Comments and trailing commas are
  // refused: rewriting could not preserve a comment.
  struct Case {
    std::optional<std::string> content;
    std::string dumped;  // or the error
    bool ok;
  } cases[] = {
      {std::nullopt, "null", true},
      {" \n\t", "null", true},
      {"{}", "{}", true},
      {R"({"b":1,"a":{"z":2,"y":3}})", R"({"b":1,"a":{"z":2,"y":3}})", true},
      {"{// a comment\n}", file.string() + " is not plain JSON; Velk left it alone.", false},
      {R"({"a":1,})", file.string() + " is not plain JSON; Velk left it alone.", false},
      {"{\"a\":\"\xff\"}", "Could not read " + file.string() + ": it is not UTF-8 text", false},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    auto r = agents::read_json(file);
    ASSERT_EQ(r.ok(), c.ok) << c.dumped;
    EXPECT_EQ(r.ok() ? r.value().dump() : r.error(), c.dumped);
  }
  fs::remove(file);
  fs::create_directory(file);
  auto folder = agents::read_json(file);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Could not read " + file.string() + ": Is a directory");
}

// The copy is the person's file from before the first change. Later calls find it there and leave
// it, so connecting again cannot replace it with a version that already holds our entries.
TEST(AgentsFiles, KeepCopyKeepsTheFirstVersionOnly) {
  TempDir tmp;
  const fs::path settings = tmp / ".claude" / "settings.json";
  const fs::path notes = tmp / "notes";
  // Nothing exists yet, not even the folder, and keep_copy must not create it.
  ASSERT_TRUE(agents::keep_copy(settings).ok()) << "a missing file needs no copy";
  EXPECT_FALSE(fs::exists(tmp / ".claude"));

  write_file(settings, "first", fs::perms(0600));
  ASSERT_TRUE(agents::keep_copy(settings).ok());
  write_file(settings, "second");
  ASSERT_TRUE(agents::keep_copy(settings).ok());
  EXPECT_EQ(read_file(tmp / ".claude" / "settings.json.before-velkos"), "first");
  EXPECT_EQ(files_support::mode_of(tmp / ".claude" / "settings.json.before-velkos"), 0600u);

  write_file(notes, "n");
  ASSERT_TRUE(agents::keep_copy(notes).ok());
  // A file name without an extension gets .bak before the usual ending.
  EXPECT_EQ(read_file(tmp / "notes.bak.before-velkos"), "n");
}

TEST(AgentsFiles, WriteTextReplacesWholeKeepingTheMode) {
  TempDir tmp;
  const fs::path config = tmp / ".codex" / "config.toml";
  ASSERT_TRUE(agents::write_text(config, "a = 1\n").ok()) << "the folder is made first";
  EXPECT_EQ(read_file(config), "a = 1\n");

  fs::permissions(config, fs::perms(0600));
  ASSERT_TRUE(agents::write_text(config, "b = 2\n").ok());
  EXPECT_EQ(read_file(config), "b = 2\n");
  EXPECT_EQ(files_support::mode_of(config), 0600u);
  // The new text is written to a file beside the target and renamed over it; after a success that
  // file must be gone.
  EXPECT_TRUE(files_support::temporaries_in(tmp / ".codex").empty());

  // A settings file that is a link: read through it, replaced by a file.
  const fs::path target = tmp / "elsewhere.json";
  const fs::path linked = tmp / ".claude" / "settings.json";
  write_file(target, R"({"kept":true})");
  fs::create_directories(linked.parent_path());
  fs::create_symlink(target, linked);
  EXPECT_EQ(agents::read_json(linked).value().dump(), R"({"kept":true})");
  // The copy is read through the link and so holds the target's contents. It has to be made before
  // write_text, which puts a plain file in place of the link and leaves the target alone.
  ASSERT_TRUE(agents::keep_copy(linked).ok());
  ASSERT_TRUE(agents::write_text(linked, "{}\n").ok());
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(linked), "{}\n");
  EXPECT_EQ(read_file(target), R"({"kept":true})");
  EXPECT_EQ(read_file(tmp / ".claude" / "settings.json.before-velkos"), R"({"kept":true})");

  // The new file cannot be written: the target stays as it was.
  {
    // The text has seven bytes and the limit allows two, so writing the new file fails before
    // anything is renamed. The block ends the limit before the checks and writes that follow.
    files_support::FileSizeLimit limit(2);
    auto failed = agents::write_text(linked, "changed");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not write " + linked.string() + ": File too large");
  }
  EXPECT_EQ(read_file(linked), "{}\n");
  EXPECT_TRUE(files_support::temporaries_in(linked.parent_path()).empty());

  // Nor can a folder be replaced.
  const fs::path folder = tmp / ".claude" / "folder.json";
  // Here the new file can be written and only the rename fails, as a file cannot take the place of
  // a folder. The message therefore says "replace" and not "write".
  fs::create_directories(folder / "inside");
  auto replaced = agents::write_text(folder, "{}");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "Could not replace " + folder.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

TEST(AgentsCodex, FindsTheTopLevelNotifyLineOnly) {
  // The line comes back without its ending, but with its indentation and trailing comment. The
  // search stops at the first table header, indented or not, because keys below it belong to that
  // table. A longer key that merely starts with notify and a commented line do not match.
  struct Case {
    std::string config;
    std::optional<std::string> line;
  } cases[] = {
      {"", std::nullopt},
      {"notify = [\"a\"]\nmodel = \"x\"\n", "notify = [\"a\"]"},
      {"model = \"x\"\r\n  notify=[\"b\"]  # c\r\n", "  notify=[\"b\"]  # c"},
      {"notify_extra = 1\n# notify = [\"no\"]\n", std::nullopt},
      {"[tui]\nnotify = [\"inside a table\"]\n", std::nullopt},
      {"x = 1\n  [profiles.a]\nnotify = []\n", std::nullopt},
      {"\"notify\" = [\"quoted\"]\n", std::nullopt},
      {"notify", "notify"},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::notify_line(c.config), c.line) << c.config;
  // The double quotes and the backslash each get a backslash in front, and the whole is put in
  // double quotes.
  EXPECT_EQ(agents::toml_string(R"(/a "b" \c)"), R"("/a \"b\" \\c")");
}

TEST(AgentsCodex, LinesKeepTheirEndingsAndGiveTheTextBack) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Lines lines;  // text and ending of each
  } cases[] = {
      {"", {}},
      {"a", {{"a", ""}}},
      {"a\n", {{"a", "\n"}}},
      {"\n\n", {{"", "\n"}, {"", "\n"}}},
      {"a\r\nb", {{"a", "\r\n"}, {"b", ""}}},
      {"\r\n", {{"", "\r\n"}}},
      {"a\r", {{"a\r", ""}}},                            // no line feed: the return is text
      {"a\r\r\n", {{"a\r", "\r\n"}}},                    // only the last return ends the line
      {"a\rb\nc\r\n", {{"a\rb", "\n"}, {"c", "\r\n"}}},  // a return inside stays
  };
  for (const auto& c : cases) {
    Lines got;
    std::string joined;
    for (const auto& l : agents::lines_with_endings(c.text)) {
      got.emplace_back(l.text, l.ending);
      joined += std::string(l.text) + std::string(l.ending);
    }
    EXPECT_EQ(got, c.lines) << c.text;
    // Joining the pieces must give back every byte. The editors depend on this when they drop or
    // change one line and promise to leave the rest alone.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(AgentsCodex, TheEditorsFindTheNotifyLineWhateverReturnsItsEndingHas) {
  const std::string old_path = "/old/bin/velkos-agent-event";
  const std::string new_path = "/new/bin/velkos-agent-event";
  const std::string ours = "notify = [\"/old/bin/velkos-agent-event\"]";
  const std::string moved = "notify = [\"/new/bin/velkos-agent-event\"]";
  // Each row gives a configuration, the text after removing our line and the text after repointing
  // it. With two returns before the line feed, the first belongs to the line and the second to its
  // ending: removal takes both, repointing keeps both.
  struct Case {
    std::string config, removed, repointed;
  } cases[] = {
      {ours + "\nmodel = 1\n", "model = 1\n", moved + "\nmodel = 1\n"},
      {"a = 1\r\n" + ours + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n", "a = 1\r\n" + moved + "\r\nb = 2\r\n"},
      // A return more than the ending takes: it is the line's own.
      {ours + "\r\r\nmodel = 1\n", "model = 1\n", moved + "\r\r\nmodel = 1\n"},
      // The last line, a return and no line feed.
      {"a = 1\n" + ours + "\r", "a = 1\n", "a = 1\n" + moved + "\r"},
  };
  for (const auto& c : cases) {
    // Finding the line and editing it must agree on what a line is. If only the finder saw it, the
    // program would count as connected but could not be taken out.
    ASSERT_TRUE(agents::notify_line(c.config)) << c.config;
    EXPECT_EQ(agents::without_codex_notify(c.config), c.removed) << c.config;
    EXPECT_EQ(agents::repointed_codex(c.config, old_path, new_path), c.repointed) << c.config;
  }
}

TEST(AgentsRepoint, ClaudeCommandsOfTheOldFolderFollowTheMove) {
  // The search works on the quoted form, in which this path reads it'\''s, because that is how the
  // command stands in the settings.
  const std::string old_base = agents::quoted("/old/it's/bin/velkos-agent-event");
  const std::string new_base = agents::quoted("/new/bin/velkos-agent-event");
  const std::string third = agents::quoted("/third/bin/velkos-agent-event");
  // Adds the hooks one by one to an explicit array, since a braced list with a single element may
  // be taken as the element itself.
  const auto group = [](std::vector<std::string> commands) {
    agents::Json hooks = agents::Json::array();
    for (auto& c : commands) hooks.push_back({{"type", "command"}, {"command", c}});
    return agents::Json{{"hooks", hooks}};
  };
  // Covers the places an old command can stand: between other hooks, alone, and with --approve
  // behind it in a group with a matcher and a timeout. The command under "PreToolUse" has the
  // script's name but a third folder, so it must stay.
  agents::Json settings = {
      {"model", "opus"},
      {"hooks",
       {{"UserPromptSubmit", {group({"echo before", old_base, "echo after"})}},
        {"Notification", {group({old_base})}},
        {"Stop", {group({old_base})}},
        {"PermissionRequest",
         {{{"matcher", "*"},
           {"hooks", {{{"type", "command"}, {"command", old_base + " --approve"}, {"timeout", 330}}}}}}},
        {"PreToolUse", {group({third})}}}},
      {"theme", "dark"}};

  auto changed = agents::repointed_claude(settings, old_base, new_base);
  ASSERT_TRUE(changed);
  // Exactly four commands differ from the input. The flag behind the last one is kept, as only the
  // quoted path in front is exchanged.
  agents::Json expected = settings;
  expected["hooks"]["UserPromptSubmit"][0]["hooks"][1]["command"] = new_base;
  expected["hooks"]["Notification"][0]["hooks"][0]["command"] = new_base;
  expected["hooks"]["Stop"][0]["hooks"][0]["command"] = new_base;
  expected["hooks"]["PermissionRequest"][0]["hooks"][0]["command"] = new_base + " --approve";
  EXPECT_EQ(changed->dump(), expected.dump()) << "every key in its place, others untouched";
  // The change is made on a copy, so a caller still has the settings as they were read.
  EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"], old_base) << "the input is not changed";

  // Only a third folder's command, or no hooks object: nothing to do.
  EXPECT_FALSE(agents::repointed_claude({{"hooks", {{"Stop", {group({third})}}}}}, old_base, new_base));
  EXPECT_FALSE(agents::repointed_claude({{"hooks", agents::Json::array()}}, old_base, new_base));
  EXPECT_FALSE(agents::repointed_claude(agents::Json::array(), old_base, new_base));
}

TEST(AgentsRepoint, CodexNotifyLineFollowsTheMoveByteForByte) {
  // The quotes and the backslash stand escaped in the configuration, so the old path is found only
  // if it is compared in its TOML form.
  const std::string old_path = "/old/a \"q\" \\b/bin/velkos-agent-event";
  const std::string new_path = "/new/bin/velkos-agent-event";
  const std::string config = "notify = [" + agents::toml_string(old_path) +
                             "]  # Velk: shows in the notch when Codex finishes\r\n"
                             "model = \"o3\"\r\n[tui]\nx = 1";
  auto changed = agents::repointed_codex(config, old_path, new_path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed,
            "notify = [\"/new/bin/velkos-agent-event\"]  # Velk: shows in the notch when Codex finishes\r\n"
            "model = \"o3\"\r\n[tui]\nx = 1");
  const std::string other_folder = "notify = [\"/third/bin/velkos-agent-event\"]\n";
  EXPECT_FALSE(agents::repointed_codex(other_folder, old_path, new_path));
  // The old path matches to the letter, yet nothing changes: the program's file name must be the
  // hook script's too.
  EXPECT_FALSE(agents::repointed_codex("notify = [\"/usr/bin/say\"]\n", "/usr/bin/say", new_path)) << "not ours";
}

namespace {

// Only names paths and creates nothing, so each test decides what exists. The home is handed to
// moved() as an argument, so the environment plays no part. The later members are built from the
// earlier ones and depend on this order.
struct Moved : ::testing::Test {
  TempDir tmp{"velk-moved"};
  fs::path home = tmp / "home";
  fs::path old_data = tmp / "old data";
  fs::path new_data = tmp / "new data";
  fs::path settings = home / ".claude" / "settings.json";
  fs::path config = home / ".codex" / "config.toml";
  std::string old_script = (old_data / "bin" / "velkos-agent-event").string();
  std::string new_script = (new_data / "bin" / "velkos-agent-event").string();
};

}  // namespace

TEST_F(Moved, RepointsBothAgentsAndInstallsTheScript) {
  write_file(
      settings,
      agents::settings_text(
          {{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", agents::quoted(old_script)}}}}}}}}}}));
  // The comment is shorter than the one connect writes, so the result shows that only the path is
  // exchanged and the line is not written anew.
  write_file(config, "notify = [\"" + old_script + "\"]  # Velk\nmodel = \"o3\"\n");
  // Read before the move, to compare with the kept copies afterwards.
  const std::string settings_before = read_file(settings), config_before = read_file(config);

  auto r = agents::moved(home, old_data, new_data);
  // Names the agents whose files were changed, Claude before Codex.
  EXPECT_EQ(r.agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(read_file(settings),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": "
            "\"command\",\n"
            "            \"command\": \"'" +
                new_script + "'\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(read_file(config), "notify = [\"" + new_script + "\"]  # Velk\nmodel = \"o3\"\n");
  EXPECT_EQ(read_file(home / ".claude" / "settings.json.before-velkos"), settings_before);
  EXPECT_EQ(read_file(home / ".codex" / "config.toml.before-velkos"), config_before);
  EXPECT_EQ(files_support::mode_of(new_script), 0755u);
}

// With neither agent's file present there is nothing to follow, and none is made; the script still
// goes in, so that a later connect or an agent finds it.
TEST_F(Moved, NothingToRepointStillInstallsTheScript) {
  auto r = agents::moved(home, old_data, new_data);
  EXPECT_TRUE(r.agents.empty());
  EXPECT_TRUE(r.problems.empty());
  EXPECT_TRUE(fs::exists(new_script));
  EXPECT_FALSE(fs::exists(home / ".claude"));
}

// Each agent is handled by itself: a problem with one is put on the list and does not hold up the
// other.
TEST_F(Moved, ABrokenSettingsFileIsReportedAndCodexStillMoves) {
  write_file(settings, "{ not json");
  write_file(config, "notify = [\"" + old_script + "\"]\n");
  auto r = agents::moved(home, old_data, new_data);
  EXPECT_EQ(r.agents, (std::vector<std::string>{"codex"}));
  EXPECT_EQ(r.problems, (std::vector<std::string>{settings.string() + " is not plain JSON; Velk left it alone."}));
  EXPECT_EQ(read_file(settings), "{ not json");
}

TEST_F(Moved, AScriptThatCannotGoInTouchesNoAgentFile) {
  // A file at the name "bin" makes it impossible to create the folder, so the install fails.
  write_file(new_data / "bin", "a file where the folder should be");
  write_file(config, "notify = [\"" + old_script + "\"]\n");
  auto r = agents::moved(home, old_data, new_data);
  EXPECT_TRUE(r.agents.empty());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].rfind("Could not make " + (new_data / "bin").string() + ": ", 0), 0u) << r.problems[0];
  // The install comes first. Had the configuration been changed before it, Codex would now point
  // to a script that does not exist.
  EXPECT_EQ(read_file(config), "notify = [\"" + old_script + "\"]\n");
  EXPECT_FALSE(fs::exists(home / ".codex" / "config.toml.before-velkos"));
}
