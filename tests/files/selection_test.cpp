/*
 * Checks how finder_selection turns the output of osascript into a list of paths, and its failures
 * into messages. A recorder answers in place of the program, so the tests choose the output and
 * can inspect the arguments and time limit. The last test uses the real runner instead.
 */
#include <gtest/gtest.h>

#include "common/programs.h"
#include "files_scene.h"

namespace {

using actions::Ran;
using testing_support::repeat;

class Selection : public files_scene::Scene {};

TEST_F(Selection, TheScriptAndTheCleanedPaths) {
  // Covers CRLF endings, a blank line and spaces around a path. Paths that end in a slash are
  // folders or app packages and are dropped.
  std::string out = "/a/one.txt\r\n\r\n  /a/two.pdf  \n/a/Folder/\n/Applications/Tool.app/\n";
  recorder.answer(actions::programs::osascript(), Ran{out, "", true});
  EXPECT_EQ(answer("finder_selection").dump(), R"(["/a/one.txt","/a/two.pdf"])");
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The script is compared to the letter, so a change in its spacing fails here too.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e",
                                                     "tell application \"Finder\"\n"
                                                     "    set picked to selection as alias list\n"
                                                     "    set found to \"\"\n"
                                                     "    repeat with one in picked\n"
                                                     "        set found to found & POSIX path of one & linefeed\n"
                                                     "    end repeat\n"
                                                     "    return found\n"
                                                     "end tell"}));
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(20));
}

TEST_F(Selection, AHundredPathsAtMost) {
  std::string out;
  // The first hundred are kept in order, f0 to f99.
  for (int i = 0; i < 150; ++i) out += "/a/f" + std::to_string(i) + "\n";
  recorder.answer(actions::programs::osascript(), Ran{out, "", true});
  const auto paths = answer("finder_selection");
  ASSERT_EQ(paths.size(), 100u);
  EXPECT_EQ(paths[99], "/a/f99");
  // A fresh recorder takes over for the rest of the test. An empty selection is an empty list, not
  // an error.
  actions::Recorder rec;
  actions::ScopedRunner scoped(rec);
  rec.answer(actions::programs::osascript(), Ran{"", "", true});
  EXPECT_EQ(answer("finder_selection"), tk::Json::array());
}

TEST_F(Selection, Failures) {
  struct Case {
    velk::Result<Ran> ran;
    std::string error;
  };
  // The code -1743 gives "automation" whatever text surrounds it. Other messages are trimmed and
  // cut to 200 characters plus an ellipsis, and an empty one stays empty. When the program could
  // not start, the runner's message passes through unchanged.
  const Case cases[] = {
      {Ran{"", "execution error: Not authorized to send Apple events to Finder. (-1743)", false}, "automation"},
      {Ran{"", "error -1743", false}, "automation"},
      {Ran{"", "  " + repeat("e", 250) + "\n", false}, repeat("e", 200) + "\u2026"},
      {Ran{"", "", false}, ""},
      {velk::Err{"could not start /usr/bin/osascript: No such file or directory"},
       "could not start /usr/bin/osascript: No such file or directory"},
  };
  for (const auto& c : cases) {
    actions::Recorder rec;
    actions::ScopedRunner scoped(rec);
    rec.answer(actions::programs::osascript(), c.ran);
    EXPECT_EQ(refusal("finder_selection"), c.error);
  }
}

}  // namespace

namespace {

class SelectionForReal : public files_scene::RealScene {};

// Passes only where /usr/bin/osascript cannot be started. The rest of the message comes from the
// system, so only its beginning is compared.
TEST_F(SelectionForReal, WithoutFinderTheRunnersErrorComes) {
  const std::string error = refusal("finder_selection");
  EXPECT_TRUE(error.starts_with("could not start /usr/bin/osascript: ")) << error;
}

}  // namespace
