/*
 * Tests listing and running Shortcuts against a fake tool that answers from fields the test sets.
 * A run first asks for the list, finds the name in it, then starts the shortcut with temporary
 * files for output and, if given, input. The fixture points TMPDIR at an empty folder under home
 * and fails a test if anything is still there at the end, so cleaning up is checked on success and
 * error paths alike.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "actions_support.h"

using actions_support::ActionsScene;
using testing_support::repeat;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
const std::string kShortcuts = "/usr/bin/shortcuts";

// A file that cannot be opened reads as an empty string, so a missing input file shows up as a
// failed comparison and not as a crash.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The tool: a listing, and runs that write `output` where they are told.
class Shortcuts : public ActionsScene {
 protected:
  // Shared between the test, which sets the answers, and the runner, which records what it was
  // asked. The runner holds the lock while it works; tests read the fields without it, after the
  // command has returned.
  struct Tool {
    std::mutex mu;
    velk::Result<actions::Ran> listing = actions::Ran{"", "", true};
    velk::Result<actions::Ran> run = actions::Ran{"", "", true};
    std::optional<std::string> output;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::chrono::milliseconds> limits;
    std::optional<std::string> input_seen;
  };

  void SetUp() override {
    // Must come first, because the temporary folder is made inside the home it provides.
    ActionsScene::SetUp();
    tmp = home / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    tool = std::make_shared<Tool>();
    // The runner keeps its own shared pointer, so the fake tool lives as long as the runner does.
    guard = std::make_unique<actions::ScopedRunner>(
        [t = tool](const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) -> velk::Result<actions::Ran> {
          std::lock_guard lock(t->mu);
          EXPECT_EQ(program, kShortcuts);
          t->runs.push_back(args);
          t->limits.push_back(limit);
          // The argument count tells the calls apart: one for the list, four for a run with an
          // output path, six when an input path follows.
          if (args.size() == 1) return t->listing;
          // Read during the run, because the command has to delete the file before it returns.
          if (args.size() == 6) t->input_seen = slurp(args[5]);
          if (t->output && args.size() >= 4) std::ofstream(args[3], std::ios::binary) << *t->output;
          return t->run;
        });
  }
  void TearDown() override {
    // The fake runner goes first, then the leftovers are checked, and only then is the base scene
    // torn down, since the folder lies inside its home.
    guard.reset();
    for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
    ::unsetenv("TMPDIR");
    ActionsScene::TearDown();
  }
  void list(std::string out, bool ok = true) { tool->listing = actions::Ran{std::move(out), "", ok}; }

  fs::path tmp;
  std::shared_ptr<Tool> tool;
  std::unique_ptr<actions::ScopedRunner> guard;
};

TEST_F(Shortcuts, ListGivesTrimmedNamesUpTo300) {
  list(" Morning Routine \r\n\r\n  \nNight\n");
  EXPECT_EQ(outcome("mac_list_shortcuts"), R"(["Morning Routine","Night"])");
  std::string many;
  // More lines than the limit: the first 300 are kept, so the last name is s299.
  for (int i = 0; i < 350; ++i) many += "s" + std::to_string(i) + "\n";
  list(many);
  const auto names = call("mac_list_shortcuts").value().json;
  ASSERT_EQ(names.size(), 300u);
  EXPECT_EQ(names.back(), "s299");
  // A failing status discards the output, and the error is trimmed before it is cut, so the two
  // leading spaces do not use up any of the 200 characters.
  tool->listing = actions::Ran{"a\n", "  " + repeat("e", 201), false};
  EXPECT_EQ(outcome("mac_list_shortcuts"), "error: " + repeat("e", 200) + "\u2026");
  tool->listing = velk::Err{"/usr/bin/shortcuts did not finish within 5s"};
  EXPECT_EQ(outcome("mac_list_shortcuts"), "error: /usr/bin/shortcuts did not finish within 5s");
  // Four listings were asked for above, each with the 5 second limit.
  EXPECT_EQ(tool->limits, std::vector<std::chrono::milliseconds>(4, 5000ms));
}

TEST_F(Shortcuts, RunFindsTheNameInLowerCase) {
  // Both spellings of the routine match the typed name, and the first in the list wins. "morning"
  // does not, because the whole name has to match.
  list("morning\nMorning Routine\nMORNING ROUTINE\n\u0130stanbul\nSTRASSE\n");
  tool->output = "  done  ";
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "  morning routine "}}),
            "\"Ran Morning Routine. It returned: done\"");
  ASSERT_EQ(tool->runs.size(), 2u);
  EXPECT_EQ(tool->runs[0], std::vector<std::string>{"list"});
  ASSERT_EQ(tool->runs[1].size(), 4u);
  EXPECT_EQ(tool->runs[1][0], "run");
  // The tool gets the name as it is listed, not as the user typed it.
  EXPECT_EQ(tool->runs[1][1], "Morning Routine");
  EXPECT_EQ(tool->runs[1][2], "--output-path");
  const fs::path out(tool->runs[1][3]);
  // The output file sits in a folder of its own directly under TMPDIR, hence the two steps up.
  EXPECT_EQ(out.parent_path().parent_path(), tmp);
  EXPECT_TRUE(out.filename().string().starts_with("velkos-shortcut-out-"));
  EXPECT_EQ(tool->limits[1], 60000ms);

  // Full lower case, no folding: "i̇stanbul" matches, "strasse" is not "straße".
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "i\u0307stanbul"}}), "\"Ran \u0130stanbul. It returned: done\"");
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "stra\u00DFe"}}), "error: There is no Shortcut called stra\u00DFe.");
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", " Morn "}}), "error: There is no Shortcut called Morn.");
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "   "}}), "error: There is no Shortcut called .");
  // The look-up keeps blank lines that the listing command drops, so here a blank name matches the
  // empty second line.
  list("a\n\nb");
  tool->output.reset();
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", " "}}), "\"Ran .\"");
}

TEST_F(Shortcuts, LookUpReadsEveryLineWhateverTheStatus) {
  std::string many;
  for (int i = 0; i < 350; ++i) many += "s" + std::to_string(i) + "\r\n";
  // Neither the failing status nor the 300 name cap applies to the look-up: S349 is past the cap
  // and is still found. Only an Err, as below, stops it.
  list(many, false);
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "S349"}}), "\"Ran s349.\"");
  tool->listing = velk::Err{"could not start /usr/bin/shortcuts: No such file or directory (os error 2)"};
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "x"}}),
            "error: could not start /usr/bin/shortcuts: No such file or directory (os error 2)");
}

TEST_F(Shortcuts, InputOutputAndErrors) {
  list("Echo\n");
  // One character over the limit; characters are counted, not bytes, so 4000 of them stay and an
  // ellipsis follows.
  tool->output = repeat("\u00E9", 4001);
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}, {"input", "  hello  "}}),
            "\"Ran Echo. It returned: " + repeat("\u00E9", 4000) + "\u2026\"");
  ASSERT_EQ(tool->runs.back().size(), 6u);
  EXPECT_EQ(tool->runs.back()[4], "--input-path");
  EXPECT_TRUE(fs::path(tool->runs.back()[5]).filename().string().starts_with("velkos-shortcut-in-"));
  EXPECT_EQ(tool->input_seen, "hello");

  // Null, empty and blank input mean the same: no input file and only four arguments. Output that
  // is only white space likewise counts as none.
  for (const tk::Json& none : {tk::Json(nullptr), tk::Json(""), tk::Json(" \n ")}) {
    tool->output = " \n";
    EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}, {"input", none}}), "\"Ran Echo.\"");
    EXPECT_EQ(tool->runs.back().size(), 4u);
  }
  // The second value is not valid UTF-8; it is left out of the reply as if nothing had been
  // returned.
  for (const std::string& bad : std::vector<std::string>{"", std::string("\xFF\xFE", 2)}) {
    tool->output = bad;
    EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}}), "\"Ran Echo.\"");
  }
  // Output written before a failure is not reported. Error text from a run may be 300 characters
  // long, against 200 for the listing.
  tool->output = "partial";
  tool->run = actions::Ran{"", " " + repeat("x", 301), false};
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}, {"input", "i"}}), "error: " + repeat("x", 300) + "\u2026");
  tool->run = velk::Err{"/usr/bin/shortcuts did not finish within 60s"};
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}, {"input", "i"}}),
            "error: /usr/bin/shortcuts did not finish within 60s");
}

TEST_F(Shortcuts, AnUnusableTemporaryFolderRunsNothing) {
  list("Echo\n");
  ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  EXPECT_EQ(outcome("mac_run_shortcut", {{"name", "echo"}}), "error: No such file or directory");
  // Only the listing ran: the temporary files are set up after the name is found but before the
  // shortcut starts.
  EXPECT_EQ(tool->runs.size(), 1u);
}
