/*
 * Checks how AppleScript is run, how its failures are worded and how its output is split into
 * rows. The fixture's tests run a real child process, a shell stub in place of osascript, to show
 * that values reach the script as arguments and are not read as code. The other tests start no
 * process: one compares recorded calls, and the rest pass made-up results straight to the
 * functions that interpret them.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/applescript.h"
#include "common/programs.h"
#include "common/stand_in/programs.h"
#include "platform/linux/stand_in/run.h"

namespace fs = std::filesystem;
namespace osa = actions::applescript;
using actions::Ran;
using namespace std::chrono_literals;

namespace {

// osascript played by /bin/sh: after "-e", the script text is run as shell
// code with the values as "$@". A value that had been pasted into the script
// would run as code here too.
class AppleScriptShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string that ends in exactly this
    // pattern.
    std::string pattern = (fs::temp_directory_path() / "velk-osa-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const fs::path stub = dir_ / "osascript";
    // The stream is a temporary that closes at the end of this statement, so the stub is fully
    // written before it is made executable and run.
    std::ofstream(stub) << "#!/bin/sh\n"
                           "[ \"$1\" = -e ] || { echo 'osascript: expected -e' >&2; exit 2; }\n"
                           "script=$2; shift 2\n"
                           "eval \"$script\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    actions::programs::stand_in::override_path("osascript", stub.string());
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the teardown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace

// Values that hold a command would create the marker file if a shell ran them, so its absence is
// checked along with the values. "-e" is accepted here because it is not the first value.
TEST_F(AppleScriptShell, HostileValuesArriveAsDataAndNeverRun) {
  const std::string marker = (dir_ / "ran").string();
  const std::vector<std::string> values = {
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "'; touch " + marker + "; '",
      "\"; touch " + marker + "; \"",
      "a; touch " + marker,
      "back\\slash\\n\\",
      "*",
      "$HOME",
      "-e",
      "",
      "line\nbreak",
      "end of run",
  };
  // Each value comes back as one row.
  auto ran = osa::run("printf '%s\\036' \"$@\"", values, 10s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(ran.value().ok) << ran.value().err;
  std::vector<std::string> back;
  for (const auto& row : osa::table(ran.value().out)) {
    ASSERT_EQ(row.size(), 1u);
    back.push_back(row[0]);
  }
  EXPECT_EQ(back, values);
  EXPECT_FALSE(fs::exists(marker));
}

// A leading value such as "-l" could be taken by osascript as an option of its own. The script
// itself would create the marker, so a missing file shows that the stub never ran.
TEST_F(AppleScriptShell, AFirstValueThatReadsAsAnOptionIsRefusedBeforeAnythingRuns) {
  const std::string marker = (dir_ / "ran").string();
  for (const std::string first : {"-e", "-l", "--", "-"}) {
    auto ran = osa::run("touch " + marker, {first, "x"}, 10s);
    ASSERT_FALSE(ran.ok()) << first;
    EXPECT_EQ(ran.error(), "a value handed to AppleScript may not begin with \"-\"");
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AppleScript, SendsTheFixedScriptAndTheValuesAsSeparateArguments) {
  actions::Recorder rec;
  rec.answer(actions::programs::osascript(), Ran{"ok\n", "", true});
  actions::ScopedRunner guard(rec);
  const std::string script = "on run argv\nreturn item 1 of argv\nend run";
  ASSERT_TRUE(osa::run(script, {"Ada Lovelace", "second"}, 20s).ok());
  ASSERT_TRUE(osa::run("get volume settings", {}, 5s).ok());
  // The comparison covers the time limit too, and without values nothing follows the script.
  EXPECT_EQ(rec.calls(), (std::vector<actions::Call>{
                             {actions::programs::osascript(), {"-e", script, "Ada Lovelace", "second"}, 20s},
                             {actions::programs::osascript(), {"-e", "get volume settings"}, 5s},
                         }));
}

TEST(AppleScript, OutcomeTurnsRefusalsIntoTheirWordAndClipsOtherErrors) {
  // Trimmed, this is 150 + 1 + 100 = 251 characters. The expected answer keeps 200 of them, 150 +
  // 1 + 49, and adds an ellipsis. The accented letter takes two bytes in UTF-8, so a limit counted
  // in bytes would keep one f fewer.
  const std::string long_error = "  " + std::string(150, 'e') + "\u00e9" + std::string(100, 'f') + "\n";
  struct Case {
    Ran ran;
    std::string refusal;
    bool ok;
    std::string answer;
  } cases[] = {
      {{"Ada\n", "", true}, "automation:Contacts", true, "Ada\n"},
      {{"", "execution error: Not authorized to send Apple events to Contacts. (-1743)\n", false},
       osa::automation("Contacts"),
       false,
       "automation:Contacts"},
      {{"", "error (-1743)", false}, "automation", false, "automation"},
      {{"", "Not authorized", false}, osa::automation("Notes"), false, "automation:Notes"},
      {{"", "  execution error: Can't get buddy. (-1728)\n", false},
       "automation:Messages",
       false,
       "execution error: Can't get buddy. (-1728)"},
      {{"", long_error, false},
       "automation:Notes",
       false,
       std::string(150, 'e').append("\u00e9").append(49, 'f').append("\u2026")},
  };
  // Either the code -1743 or the words "Not authorized" is enough to yield the refusal word. A
  // successful run ignores that word and keeps its output as it is, line break included.
  for (const auto& c : cases) {
    auto r = osa::outcome(c.ran, c.refusal);
    EXPECT_EQ(r.ok(), c.ok) << c.ran.err;
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.answer) << c.ran.err;
  }
}

TEST(AppleScript, TableSplitsRowsAndFields) {
  using Rows = std::vector<std::vector<std::string>>;
  // 0x1f separates fields and 0x1e rows. The literals are split after each escape because a hex
  // escape takes in every hex digit that follows: "\x1fb" would be one escape, not a separator and
  // a b.
  struct Case {
    std::string out;
    Rows rows;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"a\x1f"
       "b\x1e"
       "c\x1f\x1f"
       "d\n",
       {{"a", "b"}, {"c", "", "d"}}},
      {"one\x1e", {{"one"}}},  // a closing row separator adds no row
      {"x\ny\n", {{"x\ny"}}},  // only the line break osascript adds goes
      {"\x1e"
       "b",
       {{""}, {"b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(osa::table(c.out), c.rows) << c.out;
}
