/*
 * Pins down how links, app names, bundle ids and file paths are judged before anything is handed
 * to the open tool, and what the user is told afterwards. The first tests call the validators
 * directly. The rest go through whole commands by name, with a recorder in place of the real
 * program: a test queues answers, runs a command, then compares both the reply text and the
 * recorded calls. Answers are used up in the order they were queued, so that order has to match
 * the order of the runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "actions/actions.h"
#include "actions_support.h"
#include "nlohmann/json.hpp"
#include "util/text.h"

using actions::Call;
using actions_support::ActionsScene;
using actions_support::kOpen;
using testing_support::repeat;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Calls are compared whole, so a test using this also pins the 5 second limit and not just the
// arguments.
Call open_call(std::vector<std::string> args) { return {kOpen, std::move(args), 5000ms, false}; }

// Walks by decoded scalar, not by byte: U+0085 is stored as C2 85, and it is the decoded value
// that must fall in 0x7F to 0x9F. Stepping by one byte would misread the tail of ordinary
// multi-byte letters as controls.
bool has_control_or_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [c, n] = velk::text::scalar_at(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || velk::text::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

// What valid_link must answer, from Node's reading of the same text.
std::optional<std::string> expected_from_node(const std::string& input, const nlohmann::json& href) {
  // Node's parser drops tabs and newlines inside a URL and escapes some spaces, so its answer
  // alone would accept links that valid_link refuses. The input is trimmed first because white
  // space at the ends is allowed.
  if (href.is_null() || has_control_or_space(velk::text::trim(input))) return std::nullopt;
  const std::string h = href.get<std::string>();
  if (h.starts_with("mailto:")) return h;
  for (const char* scheme : {"http://", "https://"})
    if (h.starts_with(scheme) && h.size() > std::string_view(scheme).size() &&
        h[std::string_view(scheme).size()] != '/')
      return h;
  return std::nullopt;
}

}  // namespace

TEST(ValidLink, AgreesWithNodesUrlOnTheTable) {
  std::ifstream in(fs::path(VELK_TEST_DATA_DIR) / "node_url_table.json");
  ASSERT_TRUE(in) << "node_url_table.json is missing";
  const auto table = nlohmann::json::parse(in).at("table");
  // Without this a cut-down or empty table would let the loop below pass while checking little or
  // nothing.
  ASSERT_GT(table.size(), 80u);
  for (const auto& row : table) {
    const std::string input = row.at("input");
    EXPECT_EQ(actions::valid_link(input), expected_from_node(input, row.at("href"))) << input;
  }
}

TEST(ValidLink, TrimsRefusesAndNormalises) {
  const std::optional<std::string> none;
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" \u00A0https://Example.COM\u0085\n", "https://example.com/"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://\u4F8B\u3048.\u30C6\u30B9\u30C8", "https://xn--r8jz45g.xn--zckzah/"},
      {"https://exa\u00A0mple.com/", none},
      {"https://example.com/\u0085", "https://example.com/"},
      {"https://example.com/a\u0085b", none},
      {"https://example.com/a b", none},
      {"https://example.com/a\tb", none},
      {"https://example.com/a\nb", none},
      {"http://", none},
      {"http://256.1.1.1", none},
      {"javascript:alert(1)", none},
      {"file:///etc/passwd", none},
      {"ftp://example.com/", none},
      {"velkos://talk", none},
      {"mailto:a@b.com?subject=Hi", "mailto:a@b.com?subject=Hi"},
      {"https://e.com/" + repeat("a", 4096 - 14), "https://e.com/" + repeat("a", 4096 - 14)},
      {"https://e.com/" + repeat("a", 4097 - 14), none},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::valid_link(c.in), c.out) << c.in;
}

TEST(ValidNames, AppNamesAndBundleIds) {
  const std::optional<std::string> none;
  EXPECT_EQ(actions::valid_app_name("  Safari.app "), "Safari");
  // The ".app" ending is removed repeatedly, not once. The next line shows that the match is
  // case-sensitive, so "Safari.APP" stays as it is.
  EXPECT_EQ(actions::valid_app_name("Safari.app.app"), "Safari");
  EXPECT_EQ(actions::valid_app_name("Safari.APP"), "Safari.APP");
  // Removing the ending can uncover a trailing space, so the name has to be trimmed again
  // afterwards.
  EXPECT_EQ(actions::valid_app_name("Safari .app"), "Safari");
  // ".app" is refused because nothing is left once the ending is gone.
  for (const std::string bad : {".app", "a/b", ".hidden", "", "   ", "a\u0085b", "x\x7f"})
    EXPECT_EQ(actions::valid_app_name(bad), none) << bad;
  // The limit of 80 counts characters, not bytes: 80 of these two-byte letters take 160 bytes and
  // still pass.
  EXPECT_EQ(actions::valid_app_name(repeat("\u00E9", 80)), repeat("\u00E9", 80));
  EXPECT_EQ(actions::valid_app_name(repeat("a", 81)), none);

  EXPECT_EQ(actions::valid_bundle_id(" com.apple.Safari "), "com.apple.Safari");
  // A leading dash must be refused because the id is passed right after "-b" on a command line.
  // Letters outside ASCII are refused too, and 255 characters is the longest id that passes.
  for (const std::string& bad : std::vector<std::string>{"-x", ".x", "com.a b", "", "caf\u00E9", repeat("a", 256)})
    EXPECT_EQ(actions::valid_bundle_id(bad), none) << bad;
  EXPECT_EQ(actions::valid_bundle_id(repeat("a", 255)), repeat("a", 255));
}

// Only the last extension of the last path component counts, compared whole and without regard to
// case. So "/h/x.sh/readme" is judged by "readme", "x.shx" is not taken for "x.sh", and "/h/.sh"
// is a hidden file with no extension.
TEST(ValidNames, RunsWhenOpened) {
  for (const char* p : {"/h/x.SH", "/h/x.command", "/h/My.App", "/h/a.b/x.workflow", "/h/x.configprofile"})
    EXPECT_TRUE(actions::runs_when_opened(p)) << p;
  for (const char* p : {"/h/x.tar.gz", "/h/x", "/h/.sh", "/h/sh", "/h/x.sh/readme", "/h/x.shx", "/h/x."})
    EXPECT_FALSE(actions::runs_when_opened(p)) << p;
}

using OpenCommands = ActionsScene;

TEST_F(OpenCommands, OpenUrlRunsOpenWithTheNormalisedLink) {
  // One answer for each of the three commands below, in order. Note that ran() takes output,
  // status, error text, while the Ran struct holds output, error text, status.
  rec.answer(kOpen, ran(""));
  rec.answer(kOpen, ran("", false, "  " + repeat("e", 250) + "\n"));
  rec.answer(kOpen, velk::Err{"/usr/bin/open did not finish within 5s"});
  EXPECT_EQ(outcome("mac_open_url", {{"url", "  HTTPS://Example.COM "}}), "\"Opened.\"");
  // Compared before the later commands run, because the recorder keeps adding to the same list.
  EXPECT_EQ(rec.calls(), std::vector<Call>{open_call({"https://example.com/"})});
  // Error text is trimmed and then cut: 250 letters become 200 and an ellipsis.
  EXPECT_EQ(outcome("mac_open_url", {{"url", "https://a.b"}}), "error: " + repeat("e", 200) + "\u2026");
  EXPECT_EQ(outcome("mac_open_url", {{"url", "https://a.b"}}), "error: /usr/bin/open did not finish within 5s");
}

TEST_F(OpenCommands, RefusedLinksRunNothing) {
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "http://", "http://256.1.1.1", "a b"})
    EXPECT_EQ(outcome("mac_open_url", {{"url", bad}}), "error: Only web links and email drafts can be opened.") << bad;
  EXPECT_TRUE(rec.calls().empty());
}

TEST_F(OpenCommands, OpenAppTriesTheBundleThenTheName) {
  // The bundle is JSON and not a string so that a row can pass null. The runs list holds the
  // arguments of each expected call in order.
  struct Case {
    const char* name;
    tk::Json bundle;
    std::vector<velk::Result<actions::Ran>> answers;
    std::vector<std::vector<std::string>> runs;
    std::string outcome;
  };
  const actions::Ran ok{"", "", true}, failed{"", "nope", false};
  // A bundle id is tried first, and a failing status falls back to the name. An Err, meaning the
  // tool did not start or finish, ends the command without the second try. An unusable id such as
  // "-x" is skipped silently, but an unusable name stops everything, even beside a good id.
  const std::vector<Case> cases = {
      {" Safari.app ", "com.apple.Safari", {ok}, {{"-b", "com.apple.Safari"}}, "\"Opened Safari.\""},
      {"Safari", "com.x.y", {failed, ok}, {{"-b", "com.x.y"}, {"-a", "Safari"}}, "\"Opened Safari.\""},
      {"Safari",
       "com.x.y",
       {failed, failed},
       {{"-b", "com.x.y"}, {"-a", "Safari"}},
       "error: There is no app called Safari on this Mac."},
      {"Safari", "-x", {ok}, {{"-a", "Safari"}}, "\"Opened Safari.\""},
      {"Safari", ".x", {ok}, {{"-a", "Safari"}}, "\"Opened Safari.\""},
      {"Safari", nullptr, {ok}, {{"-a", "Safari"}}, "\"Opened Safari.\""},
      {"Safari",
       "com.x.y",
       {velk::Err{"could not start /usr/bin/open: gone"}},
       {{"-b", "com.x.y"}},
       "error: could not start /usr/bin/open: gone"},
      {"Safari.app.app",
       nullptr,
       {velk::Err{"/usr/bin/open did not finish within 5s"}},
       {{"-a", "Safari"}},
       "error: /usr/bin/open did not finish within 5s"},
      {"a/b", "com.x.y", {}, {}, "error: That is not an app name."},
      {".app", nullptr, {}, {}, "error: That is not an app name."},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row keeps calls and unused answers from leaking into the next. It
    // is declared before the guard so that it outlives it.
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    for (const auto& a : c.answers) r.answer(kOpen, a);
    EXPECT_EQ(outcome("mac_open_app", {{"name", c.name}, {"bundleId", c.bundle}}), c.outcome) << c.name;
    std::vector<Call> runs;
    for (const auto& args : c.runs) runs.push_back(open_call(args));
    EXPECT_EQ(r.calls(), runs) << c.name;
  }
}

TEST_F(OpenCommands, OpenFileStaysInsideHome) {
  const auto doc = make_file("Documents/x.txt");
  const auto script = make_file("bin/run.SH");
  make_file("a.tar.gz");
  // This folder's path begins with the same characters as home, so a plain string prefix test
  // would wrongly let it in.
  fs::create_directories(home.string() + "-sibling");
  std::ofstream(home.string() + "-sibling/y") << "y";
  // A link that sits inside home but leads out of it: the path has to be resolved before it is
  // compared with home.
  fs::create_symlink("/etc", home / "etc-link");
  const actions::Ran failed{"", "  no handler  ", false};
  // An unset answer goes with empty args: the command must refuse before it runs anything.
  struct Case {
    std::string path;
    bool reveal;
    std::optional<actions::Ran> answer;
    std::vector<std::string> args;
    std::string outcome;
  };
  const std::string h = home.string();
  // Revealing with "-R" reports success even when the tool's status is a failure, as rows two and
  // three show, while a plain open reports the trimmed error text. A file that would run, here
  // "run.SH", is revealed although reveal is false. The tilde is not expanded, and the ".." in row
  // two is gone from the path that is passed on.
  const std::vector<Case> cases = {
      {" " + doc.string() + "\n", false, ran(""), {doc.string()}, "\"Opened.\""},
      {h + "/Documents/../Documents/x.txt", true, failed, {"-R", doc.string()}, "\"Showed it in Finder.\""},
      {script.string(),
       false,
       failed,
       {"-R", script.string()},
       "\"That file runs something, so Velk showed it in Finder instead of opening it.\""},
      {h + "/a.tar.gz", false, failed, {h + "/a.tar.gz"}, "error: no handler"},
      {h, false, ran(""), {h}, "\"Opened.\""},
      {"~/Documents/x.txt", false, {}, {}, "error: That file is not there any more."},
      {h + "/nothing", false, {}, {}, "error: That file is not there any more."},
      {"/etc/hostname", false, {}, {}, "error: Velk only opens files in your home folder."},
      {h + "/etc-link/hostname", false, {}, {}, "error: Velk only opens files in your home folder."},
      {h + "-sibling/y", false, {}, {}, "error: Velk only opens files in your home folder."},
  };
  for (const auto& c : cases) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    if (c.answer) r.answer(kOpen, *c.answer);
    EXPECT_EQ(outcome("mac_open_file", {{"path", c.path}, {"reveal", c.reveal}}), c.outcome) << c.path;
    EXPECT_EQ(r.calls(), c.args.empty() ? std::vector<Call>{} : std::vector<Call>{open_call(c.args)}) << c.path;
  }
}

TEST_F(OpenCommands, OpenFileWithoutHomeOrReveal) {
  EXPECT_EQ(outcome("mac_open_file", {{"path", home.string()}}),
            "error: invalid args `reveal` for command `mac_open_file`: command mac_open_file missing required key "
            "reveal");
  // The single queued answer belongs to the x.sh command. That file is one that runs, so it takes
  // the reveal path, where a failing status is ignored but a tool that could not start is still
  // reported.
  rec.answer(kOpen, velk::Err{"could not start /usr/bin/open: gone"});
  const auto f = make_file("x.sh");
  EXPECT_EQ(outcome("mac_open_file", {{"path", f.string()}, {"reveal", false}}),
            "error: could not start /usr/bin/open: gone");
  // An empty or relative HOME counts as having none, since neither can serve as a folder to
  // compare paths with.
  for (const char* bad : {"", "relative"}) {
    ::setenv("HOME", bad, 1);
    EXPECT_EQ(outcome("mac_open_file", {{"path", f.string()}, {"reveal", false}}),
              "error: this Mac has no home folder set");
  }
  // Only the x.sh command reached the tool; the missing argument and both bad HOME values stopped
  // earlier.
  EXPECT_EQ(rec.calls().size(), 1u);
}
