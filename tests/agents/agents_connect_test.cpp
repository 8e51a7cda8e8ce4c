/*
 * Checks how the program hooks itself into Claude Code's settings and Codex's configuration, and
 * how it takes itself out again. Most tests put a file into the fixture's home folder, call
 * connect, disconnect or set_approvals, then compare the file's bytes, mode or inode and the
 * returned status. The program's entries are told from other people's by the hook script's name,
 * so commands from another folder are used as well as the installed one. Edits share one lock and
 * one fixed name for the new file, and the last tests cover waiting, planted links and the command
 * bodies on top.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "agents/bodies.h"
#include "agents/connect.h"
#include "agents_support.h"
#include "support.h"
#include "util/fd.h"

using namespace std::chrono_literals;
using agents::Json;
using agents_support::AgentsHome;
using agents_support::inode_of;
using files_support::mode_of;
using files_support::read_file;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

// A group as connect writes it: no matcher, and one hook with no timeout. The approvals group
// differs, as it also carries a timeout.
Json own_group(const std::string& command) { return Json{{"hooks", {{{"type", "command"}, {"command", command}}}}}; }

// A group of some other program. The extra "matcher" key makes it differ from own_group in more
// than the command, so a group that was rebuilt instead of kept would show up in a comparison.
Json person_group(const std::string& command) {
  return Json{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", command}}}}};
}

// The exact line connect puts into config.toml. The path goes in unescaped, so this helper only
// fits paths without a double quote or a backslash; escaping is checked separately through
// with_codex_notify.
std::string codex_line(const fs::path& script) {
  return "notify = [\"" + script.string() + "\"]  # Velk: shows in the notch when Codex finishes\n";
}

}  // namespace

TEST_F(AgentsHome, ConnectingClaudeCreatesTheSettingsWithTheThreeGroups) {
  auto s = agents::connect("claude", data);
  ASSERT_TRUE(s.ok()) << s.error();
  // Wrapping in plain quotes matches the program's own quoting only as long as the path holds no
  // single quote.
  const std::string cmd = "'" + script.string() + "'";
  const Json expected = {
      {"hooks",
       {{"UserPromptSubmit", {own_group(cmd)}}, {"Notification", {own_group(cmd)}}, {"Stop", {own_group(cmd)}}}}};
  // The two-space layout and the final newline are spelled out here instead of taken from
  // settings_text, so this comparison pins the format itself. Key order counts too, since the
  // bytes are compared.
  EXPECT_EQ(read_file(settings), expected.dump(2) + "\n");
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json.before-velkos")) << "nothing to copy";
  EXPECT_EQ(mode_of(script), 0755u);
  // The values stand in the order of the JSON below: Claude found, connected, approvals, then
  // Codex found, connected. Claude counts as found because connecting made its folder.
  EXPECT_EQ(s.value(), (agents::AgentsStatus{true, true, false, false, false}));
  EXPECT_EQ(
      Json(s.value()).dump(),
      R"({"claudeFound":true,"claudeConnected":true,"claudeApprovals":false,"codexFound":false,"codexConnected":false})");
}

TEST_F(AgentsHome, ConnectingClaudeKeepsThePersonsEntriesOrderAndMode) {
  const Json before = {
      {"model", "opus"},
      {"hooks",
       {{"Stop", Json::array({person_group("say done")})}, {"PreToolUse", Json::array({person_group("lint")})}}},
      {"theme", "dark"}};
  write_file(settings, before.dump(4), fs::perms(0600));
  // The file was written with an indent of four, unlike the program's two. The kept copy can
  // therefore equal this text only if it holds the old bytes, not a parsed and rewritten version.
  const std::string original = read_file(settings);

  ASSERT_TRUE(agents::connect("claude", data).ok());
  const Json after = Json::parse(read_file(settings));
  const std::string cmd = "'" + script.string() + "'";
  Json expected = before;
  // "Stop" already has a list, so the own group is appended behind the person's. The two events
  // that had no list get new keys after "PreToolUse".
  expected["hooks"]["Stop"].push_back(own_group(cmd));
  // Json::array: a braced single element is copied, not wrapped, by clang.
  expected["hooks"]["UserPromptSubmit"] = Json::array({own_group(cmd)});
  expected["hooks"]["Notification"] = Json::array({own_group(cmd)});
  // Comparing the dumps checks the order of the keys as well as their values, while leaving the
  // indentation out of it.
  EXPECT_EQ(after.dump(), expected.dump()) << "new keys at the end, the person's group first";
  EXPECT_EQ(read_file(home / ".claude" / "settings.json.before-velkos"), original);
  EXPECT_EQ(mode_of(settings), 0600u) << "the written file keeps the mode of the one it replaced";

  // Connecting again rewrites the script only.
  const auto inode = inode_of(settings);
  // With the script gone, finding it again below proves that the second connect installed it.
  fs::remove(script);
  auto again = agents::connect("claude", data);
  ASSERT_TRUE(again.ok());
  // A rewrite puts a new file in the old one's place, and that file has an inode of its own. An
  // equal number therefore means no write, which equal contents alone would not show.
  EXPECT_EQ(inode_of(settings), inode) << "the settings were not written";
  EXPECT_TRUE(fs::exists(script));
  EXPECT_TRUE(again.value().claudeConnected);
}

TEST_F(AgentsHome, SettingsOfTheWrongShapeAreLeftAlone) {
  const std::string s = settings.string();
  // Each row holds the file's text and the exact error. Among the rows, a trailing comma is
  // refused as not plain JSON, and the byte c3 opens a two-byte UTF-8 character that the following
  // quote cannot complete, which counts as a read error.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"hooks":null})", R"(Claude Code's "hooks" is not an object; Velk left it alone.)"},
      {R"({"hooks":[]})", R"(Claude Code's "hooks" is not an object; Velk left it alone.)"},
      {R"({"hooks":{"Stop":{"a":1}}})", R"(Claude Code's "Stop" hooks are not a list; Velk left them alone.)"},
      {R"([1,2])", "Claude Code's settings.json is not an object; Velk left it alone."},
      {R"("text")", "Claude Code's settings.json is not an object; Velk left it alone."},
      {"{\"a\":1,}", s + " is not plain JSON; Velk left it alone."},
      {"{\"a\":\"\xc3\"}", "Could not read " + s + ": it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    write_file(settings, c.content);
    // Turning approvals on edits the same file as connecting, so both ways in must refuse with the
    // same words.
    for (bool approvals : {false, true}) {
      auto r = approvals ? agents::set_approvals(true, data) : agents::connect("claude", data);
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(read_file(settings), c.content);
      // A refusal comes before the copy is kept, so a failed attempt leaves no trace beside the
      // settings.
      EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json.before-velkos"));
    }
    EXPECT_FALSE(agents::status().claudeConnected);
  }
  // A folder where the settings should be: a read error, nothing written.
  fs::remove(settings);
  fs::create_directories(settings);
  auto folder = agents::connect("claude", data);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Could not read " + s + ": Is a directory");
  // An empty file counts as none.
  fs::remove(settings);
  write_file(settings, "");
  EXPECT_TRUE(agents::connect("claude", data).ok());
  EXPECT_TRUE(agents::status().claudeConnected);
}

// The entries here name a script in a folder other than the fixture's. Status still counts them,
// and disconnect still removes them, while commands such as "say hi" stay.
TEST_F(AgentsHome, AnOwnEntryOfAnotherFolderCountsAndDisconnectTakesOnlyOurs) {
  const std::string old_cmd = "'/old place/bin/velkos-agent-event'";
  // One group holding two hooks, the person's and ours. Disconnect has to take out a single hook
  // here, not the whole group.
  Json mixed = {{"hooks", {{{"type", "command"}, {"command", "say hi"}}, {{"type", "command"}, {"command", old_cmd}}}}};
  const Json before = {{"env", {{"A", "1"}}},
                       {"hooks",
                        {{"UserPromptSubmit", {mixed}},
                         {"Notification", {own_group(old_cmd)}},
                         {"Stop", {own_group(old_cmd), person_group("say done")}},
                         {"PermissionRequest", {own_group(old_cmd + " --approve")}}}},
                       {"z", true}};
  write_file(settings, agents::settings_text(before));
  auto st = agents::status();
  EXPECT_TRUE(st.claudeConnected);
  EXPECT_TRUE(st.claudeApprovals);

  auto r = agents::disconnect("claude");
  ASSERT_TRUE(r.ok()) << r.error();
  // Three outcomes side by side: the mixed group loses one hook, "Stop" loses one group, and
  // "Notification" and "PermissionRequest" vanish as keys because their lists became empty.
  const Json expected = {{"env", {{"A", "1"}}},
                         {"hooks",
                          {{"UserPromptSubmit", {{{"hooks", {{{"type", "command"}, {"command", "say hi"}}}}}}},
                           {"Stop", {person_group("say done")}}}},
                         {"z", true}};
  EXPECT_EQ(read_file(settings), agents::settings_text(expected));
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json.before-velkos")) << "disconnect keeps no copy";
  EXPECT_FALSE(r.value().claudeConnected);

  // Only the program's entries: "hooks" goes, every other key stays.
  write_file(settings, agents::settings_text({{"a", 1}, {"hooks", {{"Stop", {own_group(old_cmd)}}}}, {"b", 2}}));
  // Removing the only group empties "Stop", and removing "Stop" empties "hooks", so both keys go;
  // "a" and "b" keep their order.
  ASSERT_TRUE(agents::disconnect("claude").ok());
  EXPECT_EQ(read_file(settings), agents::settings_text({{"a", 1}, {"b", 2}}));
  // Nothing of ours: not written.
  const auto inode = inode_of(settings);
  ASSERT_TRUE(agents::disconnect("claude").ok());
  EXPECT_EQ(inode_of(settings), inode);
}

TEST_F(AgentsHome, CodexNotifyLineGoesOnTopAndComesOutByteForByte) {
  // Mixed line endings show whether the text is split and joined without loss. The notify key
  // under [tui] belongs to that table, so it must not count as Codex's own notify program.
  const std::string person = "# my config\r\nmodel = \"o3\"\r\n[tui]\nnotify = [\"inside\"]\n";
  write_file(config, person, fs::perms(0640));
  auto r = agents::connect("codex", data);
  ASSERT_TRUE(r.ok()) << r.error();
  // The line has to stand above everything else: in TOML a key written after a table header
  // belongs to that table, so at the end of this file it would become part of [tui].
  EXPECT_EQ(read_file(config), codex_line(script) + person);
  EXPECT_EQ(read_file(home / ".codex" / "config.toml.before-velkos"), person);
  EXPECT_EQ(mode_of(config), 0640u);
  EXPECT_TRUE(r.value().codexConnected);
  EXPECT_TRUE(r.value().codexFound);

  const auto inode = inode_of(config);
  ASSERT_TRUE(agents::connect("codex", data).ok());
  EXPECT_EQ(inode_of(config), inode) << "connected already: not written";

  auto off = agents::disconnect("codex");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(read_file(config), person);
  EXPECT_FALSE(off.value().codexConnected);
}

TEST_F(AgentsHome, CodexConfigurationsThatAreNotOursToChange) {
  // The second row spreads its list over several lines; the opening line alone is enough to see
  // that a notify program is set. In the third row the byte ff can occur in no UTF-8 text.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"model = \"o3\"\nnotify = [\"/usr/bin/say\"]\n",
       "Codex already runs a notify program of its own; Velk left it alone."},
      {"notify = [\n  \"/usr/bin/say\",\n]\n", "Codex already runs a notify program of its own; Velk left it alone."},
      {"model = \"\xff\"\n", "Codex's config.toml could not be read; Velk left it alone."},
  };
  for (const auto& c : cases) {
    write_file(config, c.content);
    auto r = agents::connect("codex", data);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(config), c.content);
    EXPECT_FALSE(fs::exists(home / ".codex" / "config.toml.before-velkos"));
    // Disconnect finds no line of ours in these files and succeeds without touching them, even
    // where connect could not read the text.
    ASSERT_TRUE(agents::disconnect("codex").ok());
    EXPECT_EQ(read_file(config), c.content);
  }
  // A key that only begins with notify, or a comment naming it, is no notify line.
  write_file(config, "notify_extra = 1\n# notify = [\"x\"]\n");
  ASSERT_TRUE(agents::connect("codex", data).ok());
  EXPECT_EQ(read_file(config), codex_line(script) + "notify_extra = 1\n# notify = [\"x\"]\n");

  // There but not readable as text: left alone.
  fs::remove(config);
  fs::create_directories(config);
  auto folder = agents::connect("codex", data);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Codex's config.toml could not be read; Velk left it alone.");
  EXPECT_TRUE(fs::is_directory(config));
}

// Mode 0 does not keep out a process running as root, so the attempt is made without those rights;
// otherwise the read would succeed and nothing would be tested.
TEST_F(AgentsHome, CodexConfigThatTheProcessMayNotReadIsLeftAlone) {
  write_file(config, "model = \"o3\"\n", fs::perms(0600));
  files_support::give_to_unprivileged(tmp.path());
  fs::permissions(config, fs::perms(0));
  // The outcome comes back as a number: 1 for a wrong result or message, 2 for a new file left
  // behind, 0 when all is well.
  const int status = files_support::as_unprivileged([&] {
    auto r = agents::connect("codex", data);
    if (r.ok() || r.error() != "Codex's config.toml could not be read; Velk left it alone.") return 1;
    return fs::exists(home / ".codex" / "config.velkos-new") ? 2 : 0;
  });
  EXPECT_EQ(status, 0);
  // The mode is restored first, so that the check below can read the file when the test itself
  // does not run as root.
  fs::permissions(config, fs::perms(0600));
  EXPECT_EQ(read_file(config), "model = \"o3\"\n");
}

// Agent names must match exactly, including case: "claude" and "codex" are accepted elsewhere,
// "Claude" and "CODEX" are not.
TEST_F(AgentsHome, UnknownAgentsAndAMissingHome) {
  for (const char* name : {"Claude", "claude-code", "", "CODEX"}) {
    EXPECT_EQ(agents::connect(name, data).error(), "Claude Code or Codex.") << name;
    EXPECT_EQ(agents::disconnect(name).error(), "Claude Code or Codex.") << name;
  }
  EXPECT_TRUE(fs::exists(script)) << "connect installs the script whatever the agent";

  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  // Both agent folders exist by now, so the empty status below can only come from the missing
  // home, not from missing folders.
  agents_support::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(agents::status(), agents::AgentsStatus{});
  EXPECT_EQ(agents::connect("claude", data).error(), "This Mac has no home folder set.");
  EXPECT_EQ(agents::disconnect("codex").error(), "This Mac has no home folder set.");
  EXPECT_EQ(agents::set_approvals(true, data).error(), "This Mac has no home folder set.");
}

// An agent's folder may live elsewhere behind a link and still counts as found. A plain file at
// that name does not.
TEST_F(AgentsHome, FoundFollowsLinksToFolders) {
  fs::create_directories(tmp / "real claude");
  fs::create_directory_symlink(tmp / "real claude", home / ".claude");
  write_file(home / ".codex", "a file, not a folder");
  const auto s = agents::status();
  EXPECT_TRUE(s.claudeFound);
  EXPECT_FALSE(s.codexFound);
}

TEST_F(AgentsHome, ApprovalsOnConnectsAndAddsThePermissionGroup) {
  auto r = agents::set_approvals(true, data);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string cmd = "'" + script.string() + "'";
  // The flag stands after the closing quote, so the shell passes it as an argument instead of as
  // part of the path. The timeout of 330 seconds outlasts the script's own wait, 1200 rounds of
  // 0.25 s or about 300 s, so the script normally ends by itself first.
  const Json expected = {
      {"hooks",
       {{"UserPromptSubmit", {own_group(cmd)}},
        {"Notification", {own_group(cmd)}},
        {"Stop", {own_group(cmd)}},
        {"PermissionRequest",
         {{{"hooks", {{{"type", "command"}, {"command", cmd + " --approve"}, {"timeout", 330}}}}}}}}}};
  EXPECT_EQ(read_file(settings), agents::settings_text(expected));
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json.before-velkos"));
  EXPECT_TRUE(r.value().claudeApprovals);
  EXPECT_TRUE(r.value().claudeConnected);

  const auto inode = inode_of(settings);
  auto twice = agents::set_approvals(true, data);
  ASSERT_TRUE(twice.ok());
  // Everything was in place already, so the second call must not write.
  EXPECT_EQ(inode_of(settings), inode);
  EXPECT_TRUE(twice.value().claudeApprovals);

  // Off: the permission group goes, the report groups stay.
  auto off = agents::set_approvals(false, data);
  ASSERT_TRUE(off.ok());
  Json without = expected;
  without["hooks"].erase("PermissionRequest");
  EXPECT_EQ(read_file(settings), agents::settings_text(without));
  EXPECT_FALSE(off.value().claudeApprovals);
  EXPECT_TRUE(off.value().claudeConnected);
  const auto inode_off = inode_of(settings);
  ASSERT_TRUE(agents::set_approvals(false, data).ok());
  EXPECT_EQ(inode_of(settings), inode_off) << "nothing of ours: not written";
}

TEST_F(AgentsHome, ApprovalsBesideOtherProgramsGroups) {
  const std::string old_cmd = "'/elsewhere/bin/velkos-agent-event' --approve";
  const Json theirs = person_group("guard --check");
  // An approval entry that points to another folder. Turning approvals on accepts it as ours and
  // adds no second one, which would make two scripts ask about the same request.
  const Json own_elsewhere = {{"hooks", {{"PermissionRequest", {own_group(old_cmd)}}}}};
  write_file(settings, agents::settings_text(own_elsewhere));
  ASSERT_TRUE(agents::set_approvals(true, data).ok());
  EXPECT_EQ(Json::parse(read_file(settings))["hooks"]["PermissionRequest"], Json::array({own_group(old_cmd)}))
      << "an own entry of another folder stays as it is";

  write_file(settings, agents::settings_text({{"hooks", {{"PermissionRequest", {theirs}}}}}));
  ASSERT_TRUE(agents::set_approvals(true, data).ok());
  const Json asks = Json::parse(read_file(settings))["hooks"]["PermissionRequest"];
  // Another program's group does not count as ours, so our own is appended behind it.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0], theirs);

  // Off with our hook sharing a group with another program's.
  Json shared = {
      {"hooks",
       {{"PermissionRequest",
         {{{"hooks", {{{"type", "command"}, {"command", "guard"}}, {{"type", "command"}, {"command", old_cmd}}}}}}}}}};
  write_file(settings, agents::settings_text(shared));
  // Only our hook leaves the shared group; the other program's hook and the group around it
  // remain.
  ASSERT_TRUE(agents::set_approvals(false, data).ok());
  EXPECT_EQ(Json::parse(read_file(settings))["hooks"]["PermissionRequest"],
            Json::parse(R"([{"hooks":[{"type":"command","command":"guard"}]}])"));

  // "PermissionRequest" of the wrong kind: refused on, ignored off.
  write_file(settings, R"({"hooks":{"PermissionRequest":{"x":1}}})");
  // The script is removed so that its return after the refused call shows that it is installed
  // before the settings are examined.
  fs::remove(script);
  auto refused = agents::set_approvals(true, data);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), R"(Claude Code's "PermissionRequest" hooks are not a list; Velk left them alone.)");
  EXPECT_TRUE(fs::exists(script)) << "the script is rewritten all the same";
  EXPECT_TRUE(agents::set_approvals(false, data).ok());
  EXPECT_EQ(read_file(settings), R"({"hooks":{"PermissionRequest":{"x":1}}})");
}

TEST(AgentsSettings, APathWithAQuoteIsQuotedForTheShell) {
  // A null value stands for settings that do not exist yet, the same value read_json gives for a
  // missing file. Inside single quotes the shell knows no escape, so o'brien becomes o'\''brien:
  // close the quote, add an escaped one, open again.
  auto on = agents::with_claude_approvals(nullptr, agents::quoted("/Users/o'brien/bin/velkos-agent-event"));
  ASSERT_TRUE(on.ok());
  EXPECT_EQ((*on.value())["hooks"]["PermissionRequest"][0]["hooks"][0]["command"],
            "'/Users/o'\\''brien/bin/velkos-agent-event' --approve");
  // Codex's path sits in a TOML string instead of a shell word, so here the double quotes are
  // escaped, with a backslash each.
  auto codex = agents::with_codex_notify("", "/a \"b\"/velkos-agent-event");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(*codex.value(),
            "notify = [\"/a \\\"b\\\"/velkos-agent-event\"]  # Velk: shows in the notch when Codex finishes\n");
}

TEST_F(AgentsHome, EditsOfTheAgentsFilesWaitForEachOther) {
  // Declared outside the block on purpose. A future from std::async waits for its task when
  // destroyed; inside the block it would do so with the lock still held, while the task waits for
  // that lock.
  std::future<velk::Result<agents::AgentsStatus>> pending;
  {
    std::lock_guard held(agents::edit_mutex());
    pending = std::async(std::launch::async, [&] { return agents::connect("codex", data); });
    // The wait must run out: connect on the other thread cannot finish before this block releases
    // the lock.
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(config)) << "no edit while another one is under way";
  }
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().codexConnected);

  // Many edits at once end in the state of the last one.
  std::vector<std::thread> threads;
  // Odd threads turn approvals on, even ones connect. Neither takes entries away, so whatever
  // order they run in, both flags must be set at the end.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { (void)(i % 2 ? agents::set_approvals(true, data) : agents::connect("claude", data)); });
  for (auto& t : threads) t.join();
  const auto s = agents::status();
  EXPECT_TRUE(s.claudeConnected);
  EXPECT_TRUE(s.claudeApprovals);
  // The new file's name is fixed, so two edits running at once would write into the same file; the
  // lock prevents that.
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.velkos-new"));
}

TEST_F(AgentsHome, TheScriptAndKeptCopyNamesAreNeverFollowed) {
  // Whatever holds the new file's name is removed, never opened: a link or a
  // hard link would be written through, a FIFO would block the edit (and every
  // later one, under the edit lock).
  const fs::path fresh = home / ".claude" / "settings.velkos-new";
  const fs::path victim = tmp / "victim";
  // The folder has to exist before connect runs, because the obstacles are planted in it.
  fs::create_directories(settings.parent_path());
  enum class Kind { Symlink, HardLink, Fifo };
  for (const Kind kind : {Kind::Symlink, Kind::HardLink, Kind::Fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Without settings each round needs a real write, and so has to deal with the planted name.
    fs::remove(settings);
    write_file(victim, "untouched", fs::perms(0600));
    velk::Fd fifo_reader;  // lets a writer that opens the FIFO go on instead of hanging the test
    switch (kind) {
      case Kind::Symlink: fs::create_symlink(victim, fresh); break;
      case Kind::HardLink: fs::create_hard_link(victim, fresh); break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
        // O_NONBLOCK lets the reading side open at once, without waiting for a writer.
        fifo_reader.reset(::open(fresh.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        break;
    }
    auto r = agents::connect("claude", data);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().claudeConnected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(files_support::mode_of(victim), 0600u);
    // symlink_status looks at the name itself. Plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
  }
  fs::remove(settings);

  // A dangling link at the kept copy's name counts as a copy: nothing is
  // written through it.
  write_file(settings, "{}");
  fs::create_symlink(tmp / "nowhere", home / ".claude" / "settings.json.before-velkos");
  ASSERT_TRUE(agents::connect("claude", data).ok());
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(agents::status().claudeConnected);
}

TEST_F(AgentsHome, CommandBodiesWorkInTheAppDataFolder) {
  auto h = testing_support::make_app();
  const fs::path app_data = home / ".local" / "share" / "app.velk.test";
  auto connected = agents::commands::agents_connect(*h.app, "claude");
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value()["claudeConnected"], true);
  EXPECT_TRUE(fs::exists(app_data / "bin" / "velkos-agent-event"));
  auto approvals = agents::commands::agents_approvals(*h.app, true);
  ASSERT_TRUE(approvals.ok());
  EXPECT_EQ(approvals.value()["claudeApprovals"], true);
  // Status takes no app and reads the agents' files itself, so it must agree with what the last
  // change returned.
  EXPECT_EQ(agents::commands::agents_status(), approvals.value());
  EXPECT_EQ(agents::commands::agents_answer(*h.app, "1-1", "allow").error(),
            "Claude Code is no longer waiting for that answer.");
  // Polling for events also stamps the "alive" file, which the hook script checks before it asks
  // for an approval.
  auto polled = agents::commands::agents_events(*h.app, std::nullopt);
  ASSERT_TRUE(polled.ok());
  EXPECT_TRUE(fs::exists(app_data / "approvals" / "alive"));
  auto off = agents::commands::agents_disconnect("claude");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off.value()["claudeConnected"], false);
  EXPECT_EQ(off.value()["claudeApprovals"], false);

  // Without an app data folder nothing is done.
  tk::App nameless(tk::AppContext{"", {}}, std::make_unique<tk::HeadlessBackend>());
  const std::string unknown = "could not find the app data folder";
  fs::remove_all(app_data);
  EXPECT_EQ(agents::commands::agents_connect(nameless, "codex").error(), unknown);
  EXPECT_EQ(agents::commands::agents_approvals(nameless, false).error(), unknown);
  EXPECT_EQ(agents::commands::agents_answer(nameless, "1-1", "allow").error(), unknown);
  EXPECT_EQ(agents::commands::agents_events(nameless, 0).error(), unknown);
  // The refused call was for Codex, so a config.toml here would mean that connect edited it before
  // it knew the data folder.
  EXPECT_FALSE(fs::exists(config));
}
