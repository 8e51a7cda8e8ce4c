// velk-mac's forms for open, screencapture -R, caffeinate, pmset and
// osascript, run for real with stub programs in place of gio, gdbus, maim,
// systemd-inhibit, xset, pactl and gsettings.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env_support.h"
#include "files_support.h"
#include "pcm_support.h"
#include "platform/linux/permissions_world.h"
#include "platform/mac_scripts.h"
#include "platform/run.h"

// POSIX leaves this declaration to the program. The direct spawns below pass it on, so velk-mac
// sees the stub folder, display and data folders that the fixture has put in the environment.
extern char** environ;

namespace mac_forms {

namespace fs = std::filesystem;
using files_support::read_file;
using files_support::TempDir;
using files_support::write_file;
using namespace std::chrono_literals;

// Looks every 10 ms, 3000 times, so for at least 30 seconds, then once more for an event that came
// during the last sleep. It returns at the first true answer and does not ask again, which lets a
// caller pass a check that may succeed only once, such as reaping a child.
bool eventually(const std::function<bool()>& happened) {
  for (int i = 0; i < 3000; ++i) {
    if (happened()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return happened();
}

// Every tool a stub that writes one line per call, "name [arg] [arg]...", to
// calls.log and exits with the status in {name}.status (0 without one); a
// {name}.out is printed first.
class MacForms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"gio", "gdbus", "maim", "xset", "pactl", "gsettings"}) stub(name, "");
    // The inhibitor runs its command after the options, as systemd-inhibit
    // does, and holds until that command ends or its group is signalled; it
    // says when it starts and ends, and leaves its pid.
    const std::string record = (dir / "inhibitor").string();
    // The option loop stops at the first word that does not start with "--", so the command's own
    // "--hold" and "--until" reach it untouched. A shell runs its TERM trap only after the
    // foreground command has ended, so "ended" also means that the command is gone; the exit in
    // the trap keeps the last echo from writing it a second time.
    stub("systemd-inhibit",
         "trap 'echo ended >> \"" + record + "\"; exit 0' TERM\necho $$ > \"" + record + ".pid\"\necho started >> \"" +
             record +
             "\"\nwhile [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n\"$@\"\n"
             "echo ended >> \"" +
             record + "\"");
  }

  // The call is logged before the tail runs, so a tool that is still running, or is killed, has
  // left its line. The status file is read last, after the tail. The paths stand in double quotes
  // inside the script, so the folder's name must hold nothing the shell would expand. Stubbing a
  // name again replaces its script.
  void stub(const std::string& name, const std::string& tail) {
    const std::string log = (dir / "calls.log").string();
    const std::string base = (dir / name).string();
    write_file(dir / "tools" / name,
               "#!/bin/sh\n{ printf '%s' \"" + name +
                   "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"" + log + "\"\n[ -f \"" + base +
                   ".out\" ] && cat \"" + base + ".out\"\n" + tail + "\nexit $(cat \"" + base +
                   ".status\" 2>/dev/null || echo 0)\n",
               fs::perms(0755));
  }
  // Takes effect from the stub's next exit, with no need to write the stub again, and lasts until
  // it is changed.
  void status(const std::string& name, int code) { write_file(dir / (name + ".status"), std::to_string(code)); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / "calls.log"));
    // read_file answers "(missing)" for a file that is not there; dropping that line makes "no
    // tool was called" an empty list. The log is only ever appended to, so the counts in a test
    // add up over all its runs unless it removes calls.log.
    for (std::string line; std::getline(in, line);)
      if (line != "(missing)") lines.push_back(line);
    return lines;
  }

  // The Mac program at `path`, as the program's runner starts it.
  actions::Ran run(const std::string& path, const std::vector<std::string>& args) {
    // Two outcomes are kept apart: the result's ok() says whether the runner could run the program
    // at all and is demanded here, while the Ran inside tells how the program ended, which each
    // test judges for itself.
    auto ran = actions::run(path, args, 20s);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
    return ran.ok() ? ran.value() : actions::Ran{};
  }

  // Declared first because the members below build their paths from it; destroyed last, so the
  // environment is put back before the folder goes.
  TempDir dir{"velk-mac-forms"};
  testing_support::ScopedEnv tools{"VELK_MAC_TOOL_DIR", (dir / "tools").string()};
  // No X server has to answer here, as maim and xset are stubs; velk-mac only needs to find a
  // display named.
  testing_support::ScopedEnv display{"DISPLAY", ":9"};
  testing_support::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  // With both data folders inside dir, the applications installed on the machine cannot match a
  // lookup and change its answer.
  testing_support::ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "system").string()};
};

// The file the runner starts for `program`: a helper program's own path when
// it is one.
std::string started_for(const std::string& program, const std::vector<std::string>& args) {
  // A held path is resolved through links, so it compares equal to one built from the test
  // program's own folder. Any other path is returned as it stands: canonical throws for a file
  // that does not exist, which is the usual case for a Mac path on Linux.
  const auto runnable = actions::executable_for(program, args);
  return runnable.held ? fs::canonical(runnable.path).string() : runnable.path;
}

TEST_F(MacForms, TheRunnerStartsVelkMacOnlyForTheFormsItAnswers) {
  // The copies beside this test program, as velk's beside velk.
  const fs::path own = fs::canonical("/proc/self/exe").parent_path();
  // Built from the canonical folder of this test program, the same form started_for gives, so the
  // two can be compared as text.
  const std::string mac = (own / "velk-mac").string();
  for (const char* path : {"/usr/bin/sips", "/usr/sbin/screencapture", "/usr/bin/textutil", "/usr/bin/afinfo",
                           "/usr/bin/afconvert", "/usr/bin/open", "/usr/bin/caffeinate", "/usr/bin/pmset"})
    EXPECT_EQ(started_for(path, {"x"}), mac) << path;
  // Not every helper is velk-mac: mdfind goes to a program of its own.
  EXPECT_EQ(started_for("/usr/bin/mdfind", {"-name", "x"}), (own / "velk-mdfind").string());
  const std::string appearance(platform::mac_scripts::kAppearanceScript);
  struct Case {
    std::vector<std::string> args;
    bool mapped;
  };
  // Unlike the programs above, osascript is mapped by its arguments. Each script must follow a
  // "-e" and match a known form exactly: volume 100 is taken but 101 and "4 0" are not, muted
  // takes true or false but not yes, and the appearance script takes "toggle" but not "dim".
  const Case cases[] = {
      {{"-e", "set volume output volume 40"}, true},
      {{"-e", "set volume output volume 100", "-e", "set volume output muted false"}, true},
      {{"-e", "set volume output muted true"}, true},
      {{"-e", appearance, "toggle"}, true},
      {{"-e", appearance, "dim"}, false},
      {{"-e", "set volume output volume 101"}, false},
      {{"-e", "set volume output volume 4 0"}, false},
      {{"-e", "set volume output muted yes"}, false},
      {{"-e", "tell application \"Mail\" to get name"}, false},
      {{"set volume output volume 40"}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(started_for("/usr/bin/osascript", c.args), c.mapped ? mac : "/usr/bin/osascript") << c.args.size();
  EXPECT_EQ(started_for("/usr/bin/shortcuts", {}), "/usr/bin/shortcuts");
  // The full path decides, not the file's name: an "open" in another folder is started as itself.
  EXPECT_EQ(started_for("/tmp/open", {}), "/tmp/open");
  // Any other script still finds no osascript.
  auto other = actions::run("/usr/bin/osascript", {"-e", "tell application \"Notes\" to get name"}, 5s);
  // Here it is the result that fails, not the Ran inside it, since nothing could be started. This
  // counts on the machine having no /usr/bin/osascript.
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().starts_with("could not start /usr/bin/osascript: ")) << other.error();
}

TEST_F(MacForms, OpenHandsLinksAndFilesToGio) {
  write_file(dir / "-dash.txt", "x");
  const std::string file = (dir / "-dash.txt").string();
  EXPECT_TRUE(run("/usr/bin/open", {"https://example.com/a?b=c"}).ok);
  EXPECT_TRUE(run("/usr/bin/open", {"x-apple.systempreferences:com.apple.Sound-Settings.extension"}).ok);
  EXPECT_TRUE(run("/usr/bin/open", {file}).ok);
  // "--" ends gio's options, so whatever follows is taken as a place to open even if it begins
  // with a dash.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"gio [open] [--] [https://example.com/a?b=c]",
                                      "gio [open] [--] [x-apple.systempreferences:com.apple.Sound-Settings.extension]",
                                      "gio [open] [--] [" + file + "]"}));
  // A file that is not there, and gio failing: status 1 and a sentence.
  const auto missing = run("/usr/bin/open", {(dir / "gone.txt").string()});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.err, "The file " + (dir / "gone.txt").string() + " does not exist.\n");
  // Still the three calls from above: a missing file is reported before gio is started.
  EXPECT_EQ(calls().size(), 3u);
  status("gio", 2);
  // A link needs no "//" to be one: mailto is handed to gio rather than looked up as a file, as
  // the sentence about a link shows.
  const auto refused = run("/usr/bin/open", {"mailto:a@b.c"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "The link mailto:a@b.c could not be opened.\n");
  // What no form takes runs nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-x"}, {"-b"}, {"a", "b"}, {"-R", "a", "b"}}) {
    const auto bad = run("/usr/bin/open", args);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.err.empty());
  }
  // Three opened and one refused by gio; the five bad argument lists added none.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(MacForms, OpenFindsAppsByDesktopEntryIdOrName) {
  const auto entry = [&](const fs::path& where, const std::string& body) {
    write_file(where, "[Desktop Entry]\nType=Application\n" + body + "\n");
  };
  // The same id stands in both folders. The entry under XDG_DATA_HOME must win over the one under
  // XDG_DATA_DIRS, as the path in the first call shows.
  entry(dir / "data/applications/org.example.Editor.desktop", "Name=Editor");
  entry(dir / "system/applications/org.example.Editor.desktop", "Name=Editor (system)");
  // The second Name belongs to an action's group and must not count as the application's: asking
  // for Safari has to find web.desktop, not this file.
  entry(dir / "system/applications/calc.desktop", "Name=Calculator\n[Desktop Action New]\nName=Safari");
  // Hidden=true makes the entry count as not there, so its name is not found further down.
  entry(dir / "system/applications/hidden.desktop", "Name=Hidden App\nHidden=true");
  entry(dir / "system/applications/web.desktop", "Name=Safari");
  EXPECT_TRUE(run("/usr/bin/open", {"-b", "org.example.Editor"}).ok);
  // Differs from the entry's Name in case only, so names are matched without regard to it.
  EXPECT_TRUE(run("/usr/bin/open", {"-a", "calculator"}).ok);
  EXPECT_TRUE(run("/usr/bin/open", {"-a", "Safari"}).ok);
  // No entry is named "calc", so this one is found by its id, the file name without ".desktop".
  EXPECT_TRUE(run("/usr/bin/open", {"-a", "calc"}).ok);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "gio [launch] [--] [" + (dir / "data/applications/org.example.Editor.desktop").string() + "]",
                         "gio [launch] [--] [" + (dir / "system/applications/calc.desktop").string() + "]",
                         "gio [launch] [--] [" + (dir / "system/applications/web.desktop").string() + "]",
                         "gio [launch] [--] [" + (dir / "system/applications/calc.desktop").string() + "]"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second id would lead back to the calc.desktop that exists, through
  // "applications/../applications", so an id with a path in it is refused even where the file is
  // there. The last shows that a name beginning with a dash is still read as the name that "-a"
  // takes.
  const Case cases[] = {
      {{"-b", "com.apple.Safari"}, "Unable to find application with identifier com.apple.Safari\n"},
      {{"-b", "../applications/calc"}, "Unable to find application with identifier ../applications/calc\n"},
      {{"-a", "Hidden App"}, "Unable to find application named 'Hidden App'\n"},
      {{"-a", "-x"}, "Unable to find application named '-x'\n"},
  };
  for (const auto& c : cases) {
    const auto ran = run("/usr/bin/open", c.args);
    EXPECT_FALSE(ran.ok) << c.args[1];
    EXPECT_EQ(ran.err, c.err);
  }
  // Only the four launches above: an application that is not found never reaches gio.
  EXPECT_EQ(calls().size(), 4u);
  status("gio", 1);
  // Editor is found by its Name, so the failure is gio's and gets another sentence than an
  // application that is not there.
  const auto failed = run("/usr/bin/open", {"-a", "Editor"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "Unable to launch Editor.\n");
}

TEST_F(MacForms, RevealAsksTheFileManagerThenOpensTheFolder) {
  // The space and the apostrophe both need escaping in the URI, as %20 and %27. The apostrophe
  // matters most, because the URI is handed to gdbus between single quotes and a bare one would
  // end the text early.
  write_file(dir / "a b'c.txt", "x");
  const std::string file = (dir / "a b'c.txt").string();
  const std::string uri = "file://" + dir.path().string() + "/a%20b%27c.txt";
  // The outer brackets are the log's, put around each argument; the inner ones belong to the
  // argument itself, a list holding one URI.
  const std::string show =
      "gdbus [call] [--session] [--dest] [org.freedesktop.FileManager1] [--object-path] "
      "[/org/freedesktop/FileManager1] [--method] [org.freedesktop.FileManager1.ShowItems] "
      "[['" +
      uri + "']] ['']";
  EXPECT_TRUE(run("/usr/bin/open", {"-R", file}).ok);
  EXPECT_EQ(calls(), std::vector<std::string>{show});
  status("gdbus", 1);
  EXPECT_TRUE(run("/usr/bin/open", {"-R", file}).ok);
  // The log keeps growing: the first reveal, then the second one's refused gdbus call, followed by
  // gio opening the folder that holds the file instead.
  EXPECT_EQ(calls(), (std::vector<std::string>{show, show, "gio [open] [--] [" + dir.path().string() + "]"}));
  status("gio", 1);
  const auto failed = run("/usr/bin/open", {"-R", file});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "The file " + file + " could not be shown.\n");
  const auto missing = run("/usr/bin/open", {"-R", (dir / "gone").string()});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.err, "The file " + (dir / "gone").string() + " does not exist.\n");
  // One call for the first reveal and two each for the second and third, where gio was tried after
  // gdbus; the missing file added none.
  EXPECT_EQ(calls().size(), 5u);
}

TEST_F(MacForms, ScreencaptureOfABoxRunsMaimWithItsGeometry) {
  const std::string out = (dir / "look.jpg").string();
  // The box comes as x,y,width,height and maim wants width x height + x + y, so 10,20,300,200
  // becomes 300x200+10+20. The type given with "-t" is passed on as "-f".
  EXPECT_TRUE(run("/usr/sbin/screencapture", {"-x", "-t", "jpg", "-R10,20,300,200", out}).ok);
  // The box may also be a word of its own after "-R". The file name gets "./" in front, or maim
  // would read "-name.png" as options.
  EXPECT_TRUE(run("/usr/sbin/screencapture", {"-x", "-R", "0,0,1,1", "-name.png"}).ok);
  EXPECT_TRUE(run("/usr/sbin/screencapture", {"-i", out}).ok);
  EXPECT_EQ(calls(), (std::vector<std::string>{"maim [-g] [300x200+10+20] [-f] [jpg] [" + out + "]",
                                               "maim [-g] [1x1+0+0] [./-name.png]", "maim [--select] [" + out + "]"}));
  // A negative corner, a width of zero, too few numbers, too many, and no numbers. The bare "-R"
  // takes the next word, the file's path, as its box.
  for (const char* box : {"-R-5,0,10,10", "-R0,0,0,10", "-R1,2,3", "-R1,2,3,4,5", "-Ra,b,c,d", "-R"}) {
    const auto bad = run("/usr/sbin/screencapture", {"-x", box, out});
    EXPECT_FALSE(bad.ok) << box;
  }
  EXPECT_EQ(calls().size(), 3u);
  // maim failing leaves no empty file behind.
  stub("maim", ": > \"$3\"");
  // Without "-t" the call is "maim -g 5x5+0+0 {out}", so the file is the third word: the stub
  // creates it empty and then fails. velk-mac has to remove it, or a caller would find a picture
  // file with no picture in it.
  status("maim", 1);
  EXPECT_FALSE(run("/usr/sbin/screencapture", {"-x", "-R0,0,5,5", out}).ok);
  EXPECT_FALSE(fs::exists(out));
  // Hides the fixture's display until the end of the test, then puts it back before the fixture's
  // own member restores the caller's value.
  testing_support::ScopedEnv no_display{"DISPLAY", std::nullopt};
  EXPECT_FALSE(run("/usr/sbin/screencapture", {"-x", "-R0,0,5,5", out}).ok);
  // Three captures and the one that failed; without a display maim is not started.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(MacForms, PmsetPutsTheDisplayToSleepThroughXset) {
  EXPECT_TRUE(run("/usr/bin/pmset", {"displaysleepnow"}).ok);
  EXPECT_EQ(calls(), std::vector<std::string>{"xset [dpms] [force] [off]"});
  EXPECT_FALSE(run("/usr/bin/pmset", {"sleepnow"}).ok);
  status("xset", 1);
  const auto failed = run("/usr/bin/pmset", {"displaysleepnow"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "pmset: the display could not be put to sleep.\n");
  // Two display sleeps, one of them failed; "sleepnow" is no form velk-mac takes and ran nothing.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MacForms, OsascriptSetsTheVolumeThroughPactl) {
  EXPECT_TRUE(
      run("/usr/bin/osascript", {"-e", "set volume output volume 40", "-e", "set volume output muted false"}).ok);
  EXPECT_TRUE(run("/usr/bin/osascript", {"-e", "set volume output muted true"}).ok);
  // Each "-e" script becomes a pactl call of its own, in the order given. Volume 40 turns into
  // 40%, and muted false and true into 0 and 1.
  EXPECT_EQ(calls(), (std::vector<std::string>{"pactl [set-sink-volume] [@DEFAULT_SINK@] [40%]",
                                               "pactl [set-sink-mute] [@DEFAULT_SINK@] [0]",
                                               "pactl [set-sink-mute] [@DEFAULT_SINK@] [1]"}));
  status("pactl", 1);
  // Volume 0 is within the range and accepted, so the failure reported is pactl's.
  const auto failed = run("/usr/bin/osascript", {"-e", "set volume output volume 0"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "osascript: the sound output could not be set.\n");
}

TEST_F(MacForms, OsascriptSetsTheColorScheme) {
  const std::string script(platform::mac_scripts::kAppearanceScript);
  struct Case {
    std::string mode, now, out, set;
  };
  // The answer printed is whether the new scheme is dark. A toggle turns dark off only when the
  // present value is 'prefer-dark'; any other, 'prefer-light' included, leads to dark. Light is
  // set as "default", not as "prefer-light".
  const Case cases[] = {
      {"on", "", "true\n", "prefer-dark"},
      {"off", "", "false\n", "default"},
      {"toggle", "'prefer-dark'\n", "false\n", "default"},
      {"toggle", "'default'\n", "true\n", "prefer-dark"},
      {"toggle", "'prefer-light'\n", "true\n", "prefer-dark"},
  };
  for (const auto& c : cases) {
    // Removed so that each case is compared with its own calls alone.
    fs::remove(dir / "calls.log");
    write_file(dir / "gsettings.out", c.now);
    const auto ran = run("/usr/bin/osascript", {"-e", script, c.mode});
    EXPECT_TRUE(ran.ok) << c.mode;
    // A stub prints its .out for every call: only the answer after the last counts.
    EXPECT_TRUE(ran.out.ends_with(c.out)) << c.mode << ": " << ran.out;
    std::vector<std::string> want;
    // Only a toggle needs to know the present scheme; on and off set theirs without reading it.
    if (c.mode == "toggle") want.push_back("gsettings [get] [org.gnome.desktop.interface] [color-scheme]");
    want.push_back("gsettings [set] [org.gnome.desktop.interface] [color-scheme] [" + c.set + "]");
    EXPECT_EQ(calls(), want) << c.mode;
  }
  status("gsettings", 1);
  const auto failed = run("/usr/bin/osascript", {"-e", script, "on"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "osascript: the appearance could not be set.\n");
}

TEST(MacFormsDirect, OsascriptRefusesOtherScripts) {
  // Started directly: the runner would not hand it these.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-e", "tell application \"Mail\" to quit"}, std::vector<std::string>{}}) {
    // The file started is velk-mac, but under the name osascript, and that name picks the form it
    // acts as. The cast is harmless because posix_spawn does not write to the arguments.
    std::vector<char*> argv{const_cast<char*>("osascript")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VELK_MAC_PATH, nullptr, nullptr, argv.data(), environ), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // Refusal is an ordinary exit with status 1; being ended by a signal would not count.
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
  }
}

// caffeinate, started as the keep-awake request starts it, signalled for real.
class Caffeinate : public MacForms {
 protected:
  // Started straight from velk-mac's file under caffeinate's name, without the runner between, so
  // the pid is that of the keeper itself and can be signalled. The caller owns the child and has
  // to reap it with wait.
  pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("/usr/bin/caffeinate")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, VELK_MAC_PATH, nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  // Blocks until the child ends and takes its status, so it may be called once for each pid. The
  // raw status is returned because the tests tell an exit from a death by signal.
  static int wait(pid_t pid) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    return st;
  }
  // "(missing)" before the inhibitor first starts, then "started", then "started" and "ended" on
  // two lines. The tests compare the whole text, so a second inhibitor, or an end told twice,
  // would show.
  std::string inhibitor() const { return read_file(dir / "inhibitor"); }
  // Whether the inhibitor's process is still there (a zombie is not: it
  // holds nothing).
  bool inhibitor_running() const {
    // The pid is that of the stub's shell. In the stat file the state letter follows the last ")
    // ", since a program's name may itself hold brackets. When either file is gone read_file's
    // "(missing)" has no ") " in it, and the answer is false.
    const std::string pid = read_file(dir / "inhibitor.pid");
    const std::string stat = read_file(fs::path("/proc") / pid.substr(0, pid.find('\n')) / "stat");
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  }
  // The inhibitor's call: velk-mac itself, in the form that bounds itself,
  // is the command it runs, handed its keeper's deadline ("D" here).
  static std::string inhibit(const std::string& watched) {
    return "systemd-inhibit [--what=idle:sleep] [--who=VelkOS] [--why=Keeping the computer awake] [--mode=block] [" +
           fs::canonical(VELK_MAC_PATH).string() + "] [caffeinate] [--hold] [--until] [D] [-w] [" + watched + "]";
  }
  // A call as calls() logs it with the deadline after "--until" read out
  // and written as "D"; nothing when there is none.
  static std::optional<std::pair<std::string, long long>> handed_deadline(const std::string& call) {
    // For example, "[--until] [123] [-w] [5]" gives "[--until] [D] [-w] [5]" and 123. The deadline
    // differs in each run, so it is cut out here to let the rest be compared as fixed text.
    const std::string flag = "[--until] [";
    const size_t at = call.find(flag);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + flag.size(), to = call.find(']', from);
    if (to == std::string::npos) return std::nullopt;
    try {
      size_t used = 0;
      const long long d = std::stoll(call.substr(from, to - from), &used);
      // stoll stops at the first character that is no digit, so "12x" would pass as 12; the whole
      // word must have been used. A word with no number or one too large throws and gives nothing.
      if (used != to - from) return std::nullopt;
      return std::pair{call.substr(0, from) + "D" + call.substr(to), d};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// Nanoseconds on CLOCK_MONOTONIC, the clock every process of the boot shares.
long long monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened before multiplying, so the product is worked out in 64 bits.
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// velk-mac runs itself under the inhibitor only from where no one else can
// change it, as the program runs velk-mac.
TEST_F(Caffeinate, RunsItselfUnderTheInhibitorOnlyWhereNoOneElseCanChangeIt) {
  const fs::path open_to_all = dir / "open to all";
  fs::create_directory(open_to_all);
  fs::copy_file(VELK_MAC_PATH, open_to_all / "velk-mac");
  // Set outright, because the mode given when the folder was made is cut down by the umask.
  fs::permissions(open_to_all, fs::perms(0777));
  // Run under its own name, velk-mac takes the form from its first argument.
  const auto ran = actions::run((open_to_all / "velk-mac").string(), {"caffeinate", "-t", "1"}, 20s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_FALSE(ran.value().ok);
  EXPECT_EQ(ran.value().err, "velk-mac: " + open_to_all.string() + " can be written by anyone\n");
  // The refusal comes before the inhibitor is started, so the stub has logged nothing.
  EXPECT_TRUE(calls().empty()) << calls().front();
}

TEST_F(Caffeinate, SigtermEndsItAndItsInhibitor) {
  // Neither the 12 hours nor the watched process, this one, can end during the test, which leaves
  // the signal as the only cause.
  const pid_t pid = start({"-d", "-i", "-t", "43200", "-w", std::to_string(::getpid())});
  // Signalled any earlier, the keeper might have no inhibitor yet and there would be nothing to
  // see ended.
  ASSERT_TRUE(eventually([&] { return inhibitor() == "started\n"; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int st = wait(pid);
  // It must be seen to die of SIGTERM, not to exit with a status, so that whoever started it can
  // tell it was stopped from outside.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  // It waited for its inhibitor to end.
  EXPECT_EQ(inhibitor(), "started\nended\n");
  // The hold that runs under the inhibitor is velk-mac too, but it starts no inhibitor of its own.
  ASSERT_EQ(calls().size(), 1u);
  const auto handed = handed_deadline(calls()[0]);
  ASSERT_TRUE(handed) << calls()[0];
  EXPECT_EQ(handed->first, inhibit(std::to_string(::getpid())));
}

// The hold is handed the keeper's deadline, taken when the keeper starts its
// inhibitor: the time the inhibitor and the hold take to start does not add
// to -t, even where the keeper is stopped and cannot end them itself.
TEST_F(Caffeinate, TheHoldIsHandedItsKeepersDeadline) {
  struct Case {
    std::vector<std::string> args;
    long long seconds;  // the deadline from the keeper's start
    std::string watched;
  };
  const std::string self = std::to_string(::getpid());
  // The last limit comes to about 10^19 ns, more than a signed 64-bit count holds (about 9.2 x
  // 10^18). It is cut to 100 years of 366 days, 3,162,240,000 s or about 3.2 x 10^18 ns, which
  // leaves room to add the present time.
  const Case cases[] = {
      {{"-d", "-i", "-t", "43200", "-w", self}, 43200, self},
      {{"-t", "600"}, 600, ""},
      // Beyond what the clock holds: 100 years.
      {{"-t", "9999999999"}, 100LL * 366 * 24 * 3600, ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "calls.log");
    fs::remove(dir / "inhibitor");
    // The keeper reads the clock somewhere between this moment and the one when its inhibitor is
    // seen to have started, so the deadline less the span must lie between the two readings. No
    // fixed tolerance is needed, however slow the machine.
    const long long before = monotonic_ns();
    const pid_t pid = start(c.args);
    ASSERT_TRUE(eventually([&] { return inhibitor().starts_with("started\n"); })) << c.seconds;
    const long long after = monotonic_ns();
    ::kill(pid, SIGTERM);
    wait(pid);
    ASSERT_EQ(calls().size(), 1u) << c.seconds;
    const auto handed = handed_deadline(calls()[0]);
    ASSERT_TRUE(handed) << calls()[0];
    // With no process to watch the hold gets no "-w" at all, so the deadline ends the call.
    const std::string watched = c.watched.empty() ? "" : " [-w] [" + c.watched + "]";
    EXPECT_TRUE(handed->first.ends_with("[caffeinate] [--hold] [--until] [D]" + watched)) << handed->first;
    const long long span = c.seconds * 1'000'000'000;
    EXPECT_GE(handed->second, before + span) << c.seconds;
    EXPECT_LE(handed->second, after + span) << c.seconds;
  }
}

// The hold ends at the earlier of its own -t and the deadline it is handed,
// while its keeper (the writer of its standard input) lives on.
TEST_F(Caffeinate, TheHoldEndsAtTheDeadlineItIsHanded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Already in the past by the time the hold starts, since the clock only moves forward.
  const std::string passed = std::to_string(monotonic_ns());
  const std::string far = std::to_string(monotonic_ns() + 43200LL * 1'000'000'000);
  // In the first four either limit alone is enough to end the hold, with status 0, whichever order
  // they are given in. A deadline that cannot be read is an error with status 1, not a hold
  // without a limit.
  const Case cases[] = {
      {"a deadline passed, -t far", {"-t", "43200", "--until", passed}, 0},
      {"a deadline passed, no -t", {"--until", passed, "-w", std::to_string(::getpid())}, 0},
      {"-t passed, a deadline far", {"--until", far, "-t", "0"}, 0},
      {"-t passed, no deadline (as before)", {"-t", "0"}, 0},
      {"a deadline that is no number", {"--until", "12x"}, 1},
      {"a deadline below zero", {"--until", "-5"}, 1},
      {"a deadline past 64 bits", {"--until", "99999999999999999999"}, 1},
  };
  for (const auto& c : cases) {
    int keeper[2];
    // This process plays the keeper by holding the writing end. O_CLOEXEC keeps that end out of
    // the child, which would otherwise hold its own input open; the copy made onto standard input
    // below does not carry the flag and survives the exec.
    ASSERT_EQ(::pipe2(keeper, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keeper[0], STDIN_FILENO);
    std::vector<std::string> args = {"/usr/bin/caffeinate", "--hold"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VELK_MAC_PATH, &actions, nullptr, argv.data(), environ), 0) << c.name;
    posix_spawn_file_actions_destroy(&actions);
    ::close(keeper[0]);
    int st = 0;
    // WNOHANG gives 0 while the hold runs and its pid just once, when it is reaped. The writing
    // end stays open until after this, so the hold cannot have ended because its keeper went away.
    const bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    ::close(keeper[1]);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << c.name << ": " << st;
  }
}

// The inhibitor bounds itself: it ends when its keeper is killed outright,
// and at the time limit or with the watched process while the keeper cannot
// act. The watched process is this one, as the keep-awake request passes its
// own, which lives on.
TEST_F(Caffeinate, TheInhibitorEndsByItselfWhenItsKeeperCannot) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    bool time_runs_out;    // else 12 hours
    bool watched_is_ours;  // else a sleeper that is killed
    int signal;            // what the keeper gets
  };
  // Each case leaves the hold one reason to end. Killing the keeper closes the writing end of the
  // hold's input. A stopped keeper keeps that end open but can do nothing, so only the deadline or
  // the watched process's end is left to the hold.
  const Case cases[] = {
      {"killed", false, true, SIGKILL},
      {"stopped while the time runs out", true, true, SIGSTOP},
      {"stopped while the watched process ends", false, false, SIGSTOP},
  };
  for (const auto& c : cases) {
    // Left in place, the last case's "started" and "ended" would satisfy the checks below before
    // this case had done anything.
    fs::remove(dir / "inhibitor");
    fs::remove(dir / "inhibitor.pid");
    pid_t sleeper = 0;
    if (!c.watched_is_ours) {
      char* sleeper_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      ASSERT_EQ(posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, sleeper_argv, environ), 0);
    }
    const pid_t keeper = start(
        {"-d", "-i", "-t", c.time_runs_out ? "2" : "43200", "-w", c.watched_is_ours ? self : std::to_string(sleeper)});
    ASSERT_TRUE(eventually([&] { return inhibitor() == "started\n"; })) << c.name;
    ASSERT_EQ(::kill(keeper, c.signal), 0) << c.name;
    // Killed only after the keeper is stopped, so the keeper cannot notice first and end the
    // inhibitor itself. Until it is reaped below the sleeper is a zombie whose pid still exists,
    // and the hold has to count that as ended.
    if (sleeper) {
      ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
    }
    // The record alone is not enough: "ended" is written just before the stub's shell exits, so
    // its process is checked as well.
    EXPECT_TRUE(eventually([&] { return inhibitor() == "started\nended\n" && !inhibitor_running(); }))
        << c.name << ": " << inhibitor();
    // A stopped process does not end by itself, and the wait below would block for good. SIGKILL
    // works on it without its being continued.
    if (c.signal != SIGKILL) ::kill(keeper, SIGKILL);
    wait(keeper);
    if (sleeper) wait(sleeper);
  }
}

TEST_F(Caffeinate, EndsByItselfAtTheTimeout) {
  const pid_t pid = start({"-d", "-i", "-t", "1"});
  const int st = wait(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // Read straight after the wait, with no polling: the keeper must not exit before its inhibitor
  // has ended.
  EXPECT_EQ(inhibitor(), "started\nended\n");
}

TEST_F(Caffeinate, EndsWhenTheWatchedProcessEnds) {
  char* sleeper_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  pid_t sleeper = 0;
  ASSERT_EQ(posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, sleeper_argv, environ), 0);
  const pid_t pid = start({"-d", "-i", "-t", "43200", "-w", std::to_string(sleeper)});
  ASSERT_TRUE(eventually([&] { return inhibitor() == "started\n"; }));
  ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
  const int st = wait(pid);
  // The sleeper has not been reaped yet, so caffeinate must take a zombie as ended. The end of the
  // watched process is a normal finish, status 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(inhibitor(), "started\nended\n");
  // Reaping frees the pid, which the next call needs: until now the process was dead but still
  // listed.
  wait(sleeper);
  // A watched process already gone: nothing is held at all.
  const pid_t again = start({"-w", std::to_string(sleeper)});
  const int st2 = wait(again);
  EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Caffeinate, ATimeLimitBeyondTheClockHoldsUntilEnded) {
  const pid_t pid = start({"-t", "9999999999"});
  ASSERT_TRUE(eventually([&] { return inhibitor().starts_with("started\n"); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int st = wait(pid);
  // Dying of the signal also shows that it was still holding until then. A limit that had
  // overflowed into the past would have ended it by itself with status 0.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(inhibitor(), "started\nended\n");
}

TEST_F(Caffeinate, AnInhibitorThatEndsOrBadValuesFail) {
  // This stub logs its call and exits at once without running the command, so the hold is lost
  // long before the 600 seconds are over. That is a failure, unlike reaching the limit.
  stub("systemd-inhibit", "");
  status("systemd-inhibit", 1);
  const int st = wait(start({"-t", "600"}));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "-5"}, {"-w", "0"}, {"-t"}, {"x"}}) {
    const int bad = wait(start(args));
    EXPECT_TRUE(WIFEXITED(bad) && WEXITSTATUS(bad) == 1) << args[0];
  }
  // The call from the first run only: bad values are refused before an inhibitor is started.
  EXPECT_EQ(calls().size(), 1u);
}

// velk-mac opens its sound module from beside itself only when it passes the
// program's check and was made by velk-mac's own build, as the module's file
// says before any of it runs; otherwise afinfo and afconvert say why and do
// nothing.
TEST(VelkMacSound, TheModuleBesideItIsUsedOnlyWhenItIsItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    std::string err;  // "{folder}" stands for the folder
  } cases[] = {
      {"its own", [](const fs::path&) {}, ""},
      {"another user's",
       [](const fs::path& f) { ASSERT_EQ(::lchown((f / "velk-mac-audio.so").c_str(), 65534, 65534), 0); },
       "afinfo: {folder}/velk-mac-audio.so belongs to user 65534\n"},
      {"a link to its own",
       [](const fs::path& f) {
         fs::rename(f / "velk-mac-audio.so", f / "real.so");
         // The link leads to the very module that passes in the first case, so it is refused for
         // being a link, not for what it holds.
         fs::create_symlink("real.so", f / "velk-mac-audio.so");
       },
       "afinfo: {folder}/velk-mac-audio.so is a link\n"},
      {"in a folder anyone may change", [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); },
       "afinfo: {folder} can be written by anyone\n"},
      {"another build's",
       [](const fs::path& f) {
         // copy_file fails when the target exists, so the real module is taken away first.
         fs::remove(f / "velk-mac-audio.so");
         fs::copy_file(VELK_PLANTED_STAMPED, f / "velk-mac-audio.so");
       },
       "afinfo: velk-mac-audio.so was made by another build\n"},
      {"one that names no build",
       [](const fs::path& f) {
         fs::remove(f / "velk-mac-audio.so");
         fs::copy_file(VELK_PLANTED_UNSTAMPED, f / "velk-mac-audio.so");
       },
       "afinfo: velk-mac-audio.so carries no build of Velk's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"velk-mac-sound"};
    // A folder of its own inside dir, so that a case can change its mode or contents without
    // touching the sound file or the mark beside it.
    const fs::path folder = dir / "mac";
    fs::create_directory(folder);
    fs::copy_file(VELK_MAC_PATH, folder / "velk-mac");
    fs::copy_file(fs::path(VELK_MAC_PATH).parent_path() / "velk-mac-audio.so", folder / "velk-mac-audio.so");
    pcm_support::write_sine(dir / "tone.wav", 0.5, 1);
    c.change(folder);
    const fs::path mark = dir / "planted module loaded";
    // The extra variable tells a planted module where to leave its mark, so that its having been
    // loaded can be seen from here.
    const auto ran = actions::run((folder / "velk-mac").string(), {"afinfo", (dir / "tone.wav").string()}, 20s,
                                  {"VELK_TEST_PLANTED_MARK=" + mark.string()});
    ASSERT_TRUE(ran.ok()) << ran.error();
    // A module's constructors run as soon as it is loaded, before any function in it can be asked
    // for. No mark therefore means the refusal came before loading, not after a look inside.
    EXPECT_FALSE(fs::exists(mark)) << "a planted module's constructor ran";
    if (c.err.empty()) {
      EXPECT_TRUE(ran.value().ok) << ran.value().err;
      // The tone lasts one second; the digits after the point are left open.
      EXPECT_NE(ran.value().out.find("estimated duration: 1."), std::string::npos) << ran.value().out;
    } else {
      std::string err = c.err;
      // 8 is the length of "{folder}". The messages that name only the module have no such place
      // and stay as they are.
      if (const size_t at = err.find("{folder}"); at != std::string::npos) err.replace(at, 8, folder.string());
      EXPECT_FALSE(ran.value().ok);
      EXPECT_EQ(ran.value().err, err);
      EXPECT_EQ(ran.value().out, "");
    }
  }
}

TEST(CaptureGrant, GivenWithAnXDisplay) {
  EXPECT_TRUE(platform::world::initial_grants(":0").screen_capture);
  // A display on another host or a forwarded one counts like a local one; an empty or null name
  // does not.
  EXPECT_TRUE(platform::world::initial_grants("localhost:10.0").screen_capture);
  EXPECT_FALSE(platform::world::initial_grants("").screen_capture);
  EXPECT_FALSE(platform::world::initial_grants(nullptr).screen_capture);
  // Nothing else is granted by it.
  const auto g = platform::world::initial_grants(":0");
  EXPECT_FALSE(g.accessibility);
  // Having the grant from the start is kept apart from getting it after a request, so a display
  // must not set both.
  EXPECT_FALSE(g.screen_capture_after_request);
}

}  // namespace mac_forms
