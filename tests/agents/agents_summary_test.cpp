/*
 * Builds tool-call hooks as JSON, passes them through `summarize` and compares the resulting
 * approval: the question, the text shown, the detail, and whether the call may be allowed. The
 * helpers supply the hooks and a fixed id, so each test varies just the tool name, input, working
 * folder or home. The cases share one rule: a call can be allowed when its whole text fits on
 * screen, with extra conditions for blank commands and for file paths.
 */
#include <gtest/gtest.h>

#include "agents/summary.h"

using agents::Json;
namespace fs = std::filesystem;

namespace {

// The id "1-1" comes back in the JSON compared at the end of the last test, so the two must change
// together.
agents::Approval of(const Json& hook, std::optional<fs::path> home = std::nullopt) {
  return agents::summarize("1-1", hook, home);
}

// Without `cwd` the key is left out rather than set to null, which is how the cases with no
// project folder are made.
Json tool(const std::string& name, Json input, std::optional<std::string> cwd = std::nullopt) {
  Json hook = {{"tool_name", name}, {"tool_input", std::move(input)}};
  if (cwd) hook["cwd"] = *cwd;
  return hook;
}

// Each line ends in a line feed, so `lines(10)` holds ten of them and tests the limit with a
// trailing one.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "echo " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(AgentsSummary, ClipAndFits) {
  EXPECT_EQ(agents::clip("  short  ", 10), "short");
  // The ellipsis counts towards the limit: five characters are kept, "abcd ", and the trailing
  // space is then dropped.
  EXPECT_EQ(agents::clip("abcd efgh", 6), "abcd\u2026") << "trimmed before the ellipsis";
  EXPECT_EQ(agents::clip("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026") << "characters, not bytes";
  EXPECT_EQ(agents::clip("abc", 3), "abc");
  EXPECT_TRUE(agents::fits(""));
  EXPECT_TRUE(agents::fits(std::string(600, 'a')));
  EXPECT_FALSE(agents::fits(std::string(601, 'a')));
  EXPECT_TRUE(agents::fits(std::string(600, 'a').replace(0, 2, "\u00e9")));
  // Ten lines fit, and a final line feed starts no eleventh; `lines(10) + "x"` does.
  EXPECT_TRUE(agents::fits(lines(10)));
  EXPECT_TRUE(agents::fits(lines(9) + "x"));
  EXPECT_FALSE(agents::fits(lines(10) + "x"));
}

// A name splits at the first "__" after a lower-case "mcp__": "mcp__a__b__c" gives server a and
// tool b__c. With no second part the name is shown whole, and a missing or non-string name becomes
// "a tool".
TEST(AgentsSummary, ToolNamesAsked) {
  struct Case {
    Json hook;
    std::string ask;
  } cases[] = {
      {{{"tool_name", "mcp__github__create_issue"}}, "Use create_issue on github?"},
      {{{"tool_name", "mcp__github"}}, "Use mcp__github?"},
      {{{"tool_name", "mcp__a__b__c"}}, "Use b__c on a?"},
      {{{"tool_name", "MCP__a__b"}}, "Use MCP__a__b?"},
      {Json::object(), "Use a tool?"},
      {{{"tool_name", 7}}, "Use a tool?"},
      {{{"tool_name", "bash"}, {"tool_input", {{"command", "ls"}}}}, "Use bash?"},
  };
  for (const auto& c : cases) {
    const auto a = of(c.hook);
    EXPECT_EQ(a.ask, c.ask) << c.hook.dump();
  }
  EXPECT_EQ(of(Json::object()).tool, "a tool");
}

TEST(AgentsSummary, TextRuleForCommands) {
  const std::string long_line = std::string(598, 'a') + " bb";  // 601 characters
  const auto too_long = of(tool("Bash", {{"command", long_line}}));
  EXPECT_EQ(too_long.what, std::string(598, 'a') + "\u2026") << "first 599, trimmed at their end";
  EXPECT_EQ(of(tool("Bash", {{"command", std::string(601, 'a')}})).what, std::string(599, 'a') + "\u2026");
  EXPECT_FALSE(too_long.canAllow);
  EXPECT_EQ(too_long.whyNot, "It's too long to show here in full.");

  // The cut falls after ten lines, and the line feed there is dropped before the ellipsis.
  const auto eleven = of(tool("Bash", {{"command", lines(11)}}));
  std::string ten = lines(10);
  ten.pop_back();
  EXPECT_EQ(eleven.what, ten + "\u2026");
  EXPECT_FALSE(eleven.canAllow);

  // Both texts sit exactly on a limit, 600 characters or ten lines, so they are shown without an
  // ellipsis and can be allowed.
  for (const std::string& whole : std::vector<std::string>{std::string(600, 'c'), lines(10)}) {
    const auto a = of(tool("Bash", {{"command", whole}, {"description", "  " + std::string(200, 'd')}}));
    EXPECT_EQ(a.what, whole.back() == '\n' ? whole.substr(0, whole.size() - 1) : whole);
    EXPECT_TRUE(a.canAllow);
    EXPECT_EQ(a.whyNot, std::nullopt);
    // The detail has its own limit of 160 characters: leading spaces go first, then 159 letters
    // and the ellipsis remain.
    EXPECT_EQ(a.detail, std::string(159, 'd').append("\u2026"));
  }

  // A blank command cannot be allowed, yet no reason is given, unlike one that is too long.
  const auto blank = of(tool("Bash", {{"command", " \n\t "}}));
  EXPECT_EQ(blank.what, "");
  EXPECT_FALSE(blank.canAllow);
  EXPECT_EQ(blank.whyNot, std::nullopt);

  const auto search = of(tool("WebSearch", Json::object()));
  EXPECT_EQ(search.what, "");
  EXPECT_FALSE(search.canAllow);

  const auto fetch = of({{"tool_name", "WebFetch"},
                         {"tool_input", {{"url", "https://a.example"}, {"prompt", "sum it up"}}},
                         {"cwd", "/Users/me/shop/"},
                         {"session_id", "s1"}});
  EXPECT_EQ(fetch.ask, "Open this page?");
  EXPECT_EQ(fetch.what, "https://a.example");
  EXPECT_EQ(fetch.detail, "sum it up");
  EXPECT_EQ(fetch.project, "shop");
  EXPECT_EQ(fetch.session, "s1");
  // The project is the last part of `cwd`, ignoring a trailing slash; the root has no such part.
  EXPECT_EQ(of({{"cwd", "/"}}).project, std::nullopt);
}

TEST(AgentsSummary, FileRule) {
  const fs::path home = "/Users/me";
  struct Case {
    Json hook;
    std::string ask, what;
    // True only for paths strictly below `cwd`, compared by whole parts: /a/bc is not inside /a/b,
    // and the folder itself does not count.
    bool can_allow;
    // Edits show the first line of the old and new text, so "a\r\nb" gives "a"; a missing text
    // shows as empty. Writes count lines, where "a\nb\n" is 2 and "" is 0.
    std::optional<std::string> detail;
  } cases[] = {
      {tool("Edit", {{"file_path", "/Users/me/shop/src/app.ts"}, {"old_string", "a\r\nb"}, {"new_string", "c"}},
            "/Users/me/shop"),
       "Change app.ts?", "src/app.ts", true, "\u2212 a\n+ c"},
      {tool("Edit", {{"file_path", "/Users/me/shop/src/app.ts"}, {"new_string", "c"}}, "/Users/me/shop2"),
       "Change app.ts?", "~/shop/src/app.ts", false, "\u2212 \n+ c"},
      {tool("Write", {{"file_path", "../notes.md"}, {"content", "a\nb\n"}}, "/Users/me/shop"), "Write notes.md?",
       "../notes.md", false, "2 lines"},
      {tool("Write", {{"file_path", "notes.md"}, {"content", ""}}, "/Users/me/shop"), "Write notes.md?", "notes.md",
       true, "0 lines"},
      {tool("Write", {{"file_path", "notes.md"}, {"content", "x"}}), "Write notes.md?", "notes.md", false, "1 line"},
      {tool("Write", {{"file_path", "/Users/me/shop"}}, "/Users/me/shop"), "Write shop?", "~/shop", false,
       std::nullopt},
      {tool("MultiEdit", {{"notebook_path", "/a/bc/x.ipynb"}, {"edits", {1}}}, "/a/b"), "Change x.ipynb?",
       "/a/bc/x.ipynb", false, "1 change"},
      {tool("MultiEdit", {{"file_path", "/a/b/x"}, {"edits", {1, 2, 3}}}, "/a/b"), "Change x?", "x", true, "3 changes"},
      {tool("NotebookEdit", {{"file_path", 5}}, "/a/b"), "Change a file?", "", false, std::nullopt},
      {tool("Edit", {{"file_path", "/a/b/.."}}, "/a"), "Change a file?", "/a/b/..", false, "\u2212 \n+ "},
  };
  for (const auto& c : cases) {
    const auto a = of(c.hook, home);
    EXPECT_EQ(a.ask, c.ask) << c.hook.dump();
    EXPECT_EQ(a.what, c.what) << c.hook.dump();
    EXPECT_EQ(a.canAllow, c.can_allow) << c.hook.dump();
    // The same reason is expected when the path is unusable or there is no `cwd`.
    EXPECT_EQ(a.whyNot, c.can_allow ? std::nullopt : std::optional<std::string>("It's outside this project."))
        << c.hook.dump();
    EXPECT_EQ(a.detail, c.detail) << c.hook.dump();
  }
}

TEST(AgentsSummary, OtherToolsShowTheirInputAsCompactJson) {
  // Unlike a blank Bash command, an empty input here can still be allowed.
  const auto empty = of(tool("Task", Json::object()));
  EXPECT_EQ(empty.what, "");
  EXPECT_TRUE(empty.canAllow);
  // Keys must keep the order they were given in; a sorted JSON type would put "a" first.
  const auto ordered = of(tool("mcp__x__y", {{"b", 1}, {"a", "x"}}));
  EXPECT_EQ(ordered.what, R"({"b":1,"a":"x"})");
  EXPECT_TRUE(ordered.canAllow);
  // The limit applies to the JSON text, not the value: 593 letters plus 8 characters of wrapping
  // make 601.
  const auto big = of(tool("Task", {{"p", std::string(593, 'p')}}));  // {"p":"…"} is 601 characters
  EXPECT_FALSE(big.canAllow);
  EXPECT_EQ(big.whyNot, "It's too long to show here in full.");
  // Absent values must appear as null rather than be left out, and the key order is part of the
  // comparison.
  EXPECT_EQ(Json(of(Json::object())).dump(),
            R"({"id":"1-1","tool":"a tool","project":null,"session":null,"ask":"Use a tool?","what":"","detail":null,)"
            R"("canAllow":true,"whyNot":null,"tty":null})");
}
