/*
 * Exercises the exchange between an agent's hook script and the program, which goes through files
 * in a data folder. Requests lie in `approvals/<id>.json`, `waiting` lists them and refreshes the
 * `alive` stamp, `answer` writes `<id>.answer`, and `events` reads a growing log from a byte
 * offset. The fixtures write these files directly and set modification times around the fixed
 * `kNow`, so ages are exact without any waiting. `events_in` joins log, requests and front app in
 * one poll. The last test runs the installed script itself, and there order matters: install, poll
 * once for the stamp, run, poll until the request shows, answer, join.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "agents/approvals.h"
#include "agents/bodies.h"
#include "agents/events.h"
#include "agents/hook.h"
#include "agents_support.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/run.h"

using namespace std::chrono_literals;
using agents::Json;
using agents_support::AgentsHome;
using agents_support::kNow;
using files_support::mode_of;
using files_support::read_file;
using files_support::set_mtime;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the list, so a comparison with its result checks sorting as well as
// membership.
std::vector<std::string> ids_of(const std::vector<agents::Approval>& list) {
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  return ids;
}

// Pastes both parts in without escaping: `hook` must already be JSON text, and `tty` must hold no
// quote or backslash.
std::string request(const std::string& tty, const std::string& hook) {
  return R"({"velkos_tty":")" + tty + R"(","hook":)" + hook + "}";
}

struct Approvals : AgentsHome {
  fs::path folder = data / "approvals";
  // The time is set after the write, because writing moves the modification time, from which
  // `waiting` counts a request's age.
  void put(const std::string& name, const std::string& content, agents::Clock::time_point at = kNow) {
    write_file(folder / name, content);
    set_mtime(folder / name, at);
  }
};

// Compared byte for byte with the answer file and with what the script prints, so another key
// order or spacing fails the tests.
constexpr const char* kAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

}  // namespace

TEST(AgentsApprovals, ValidIds) {
  // Twenty digits on both sides are accepted, and one more on either side is refused. An id
  // becomes part of a file name, which is why slashes, dots, spaces and signs are among the
  // refused forms.
  const std::string twenty(20, '9'), twenty_one(21, '9');
  for (const std::string& id : std::vector<std::string>{"1700000000-1234", "0-0", twenty + "-" + twenty})
    EXPECT_TRUE(agents::valid_id(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"1700000000", "1700000000-", "-1234", "1-2-3", "17a0-1", " 1-2", "1-2 ",
                                twenty_one + "-1", "1-" + twenty_one, "../1-2", "1/2-3", "", "-", "+1-2"})
    EXPECT_FALSE(agents::valid_id(id)) << id;
}

// Both halves of an id are compared as numbers: as text, `100-12` would come before `100-7`, and
// `100-1` before `99-5`. 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, so it
// sorts as 0 and comes first.
TEST_F(Approvals, ListsOldestFirstByNumbersAndSkipsOtherFiles) {
  const std::string hook = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  for (const char* id : {"100-12", "100-1", "99-5", "100-7", "18446744073709551616-3"})
    put(std::string(id) + ".json", request("", hook));
  // These files hold a valid hook, so it is the name alone that keeps them out of the list.
  for (const char* name : {"alive", "5-5.answer", "5-5.json.tmp", "5-5.answer.tmp", "5a-5.json", ".json", "1-2-3.json"})
    put(name, hook);
  const auto list = agents::waiting(data, kNow);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"18446744073709551616-3", "99-5", "100-1", "100-7", "100-12"}))
      << "a number too large for 64 bits counts as 0";
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[1].ask, "Run this command?");
  EXPECT_EQ(list[1].what, "ls");
  EXPECT_TRUE(list[1].canAllow);
}

TEST_F(Approvals, StaleRequestsGoAndTheStampIsKeptFresh) {
  // Exactly 360 s old is still listed. One second more and the listing itself deletes the file, as
  // the check on `1-2.json` shows.
  put("1-1.json", "{}", kNow - 360s);
  put("1-2.json", "{}", kNow - 361s);
  put("1-3.json", "{}", kNow + 5s);  // no age: stays
  EXPECT_EQ(ids_of(agents::waiting(data, kNow)), (std::vector<std::string>{"1-1", "1-3"}));
  EXPECT_FALSE(fs::exists(folder / "1-2.json"));

  // The stamp: written when missing, left alone under 10 s, rewritten at 10.
  EXPECT_EQ(read_file(folder / "alive"), "1800000000");
  set_mtime(folder / "alive", kNow - 9s);
  // The text is no number, so a rewritten stamp can be told from one left alone. Writing it moves
  // the modification time, which is why the 9 s are set again afterwards.
  write_file(folder / "alive", "older", fs::perms(0600));
  set_mtime(folder / "alive", kNow - 9s);
  agents::waiting(data, kNow);
  EXPECT_EQ(read_file(folder / "alive"), "older");
  set_mtime(folder / "alive", kNow - 10s);
  agents::waiting(data, kNow);
  EXPECT_EQ(read_file(folder / "alive"), "1800000000");
  // The stamp now lies far in the future of the given clock and is rewritten all the same. The
  // seconds stop at 0 instead of becoming -5.
  agents::waiting(data, agents::Clock::time_point(-5s) + 0s);
  EXPECT_EQ(read_file(folder / "alive"), "0") << "a clock before 1970 writes 0";

  // Written aside and renamed: no temporary file is left behind.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A folder that exists with wider permissions is narrowed to 0700 by the listing and by the
// script's installation, so the mode does not depend on who created the folder.
TEST_F(Approvals, TheFolderIsPrivate) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  agents::waiting(data, kNow);
  EXPECT_EQ(mode_of(folder), 0700u);
  fs::permissions(folder, fs::perms(0777));
  ASSERT_TRUE(agents::install_script(data).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(Approvals, RequestsThatCannotBeShownInFull) {
  put("1-1.json", std::string(3 * 1024 * 1024, 'a'));
  put("1-2.json", "{\"hook\":\"\xff\"}");
  put("1-3.json", request("ttys003", "null"));
  put("1-4.json", "{\"velkos_tty\":\"ttys003\",\"hook\":{\"tool_name\":\"Bash\"");  // cut short
  // 100,000 nested arrays are well-formed JSON, so this is about depth and not syntax: a parser
  // that recursed once per level could run out of stack.
  put("1-5.json", std::string(100000, '[') + std::string(100000, ']'));
  // An ordinary open of a FIFO for reading waits for a writer, and none comes here, so a listing
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((folder / "1-6.json").c_str(), 0600), 0);
  const auto list = agents::waiting(data, kNow);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"1-1", "1-3", "1-4", "1-5"}))
      << "not UTF-8 and not a regular file: not listed";
  for (const auto& a : list) {
    EXPECT_EQ(a.ask, "Claude Code asks before it acts.") << a.id;
    EXPECT_EQ(a.what, "") << a.id;
    EXPECT_EQ(a.whyNot, "It's too long to show here in full.") << a.id;
    EXPECT_FALSE(a.canAllow) << a.id;
    EXPECT_EQ(a.tool, "a tool") << a.id;
    EXPECT_FALSE(a.project || a.session || a.detail) << a.id;
  }
  // Index 1 is `1-3` and index 2 is `1-4`. The text of `1-4` names a terminal too, but it does not
  // parse, so nothing is taken from it.
  EXPECT_EQ(list[1].tty, "ttys003") << "a wrapper whose hook is null keeps its terminal";
  EXPECT_EQ(list[2].tty, std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "1-2.json")) << "stays until it is stale";
}

// The `hook` member makes a request a wrapper, even when its value is null. Without that member
// the whole value is the hook, and a `velkos_tty` in it stays there unread. A valid terminal is
// `ttys` with digits after it, and five digits are too many.
TEST(AgentsApprovals, UnwrapTakesTheTerminalOnlyWhenValid) {
  struct Case {
    Json request;
    std::optional<std::string> tty;
    Json hook;
  } cases[] = {
      {{{"velkos_tty", "ttys003"}, {"hook", {{"a", 1}}}}, "ttys003", {{"a", 1}}},
      {{{"velkos_tty", "ttys"}, {"hook", 1}}, std::nullopt, 1},
      {{{"velkos_tty", "tty003"}, {"hook", 1}}, std::nullopt, 1},
      {{{"velkos_tty", "ttys12345"}, {"hook", 1}}, std::nullopt, 1},
      {{{"velkos_tty", ""}, {"hook", 1}}, std::nullopt, 1},
      {{{"velkos_tty", 3}, {"hook", nullptr}}, std::nullopt, nullptr},
      {{{"velkos_tty", "ttys003"}, {"tool_name", "Bash"}},
       std::nullopt,
       {{"velkos_tty", "ttys003"}, {"tool_name", "Bash"}}},
      {Json::array({1}), std::nullopt, Json::array({1})},
  };
  for (const auto& c : cases) {
    auto [hook, tty] = agents::unwrap_hook(c.request);
    EXPECT_EQ(tty, c.tty) << c.request.dump();
    EXPECT_EQ(hook, c.hook) << c.request.dump();
  }
}

TEST_F(Approvals, AnswersAreWrittenWholeAndCheckedFirst) {
  put("17-4.json", request("", "{}"));
  struct Case {
    std::string word;
    std::string content;
  } cases[] = {
      {"allow", kAllow},
      {"deny",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The person said no from Velk, in the Mac's notch."}}})"},
      {"terminal", ""},
  };
  for (const auto& c : cases) {
    auto r = agents::answer(data, "17-4", c.word);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(folder / "17-4.answer"), c.content) << "a later answer replaces the earlier one";
  }
  fs::remove(folder / "17-4.answer");
  EXPECT_EQ(agents::answer(data, "17-4", "Allow").error(), "Allow, Deny or In terminal.");
  EXPECT_FALSE(fs::exists(folder / "17-4.answer"));
  // No request `17-5` exists. The unknown word gets the same sentence as `allow`, so the request
  // is looked for before the word is judged.
  for (const char* word : {"allow", "nonsense"})
    EXPECT_EQ(agents::answer(data, "17-5", word).error(), "Claude Code is no longer waiting for that answer.");
  for (const char* id : {"../17-4", "17-4/..", "17", "99999999999999999999999-1"})
    EXPECT_EQ(agents::answer(data, id, "allow").error(), "That is not a request Velk knows.") << id;

  // A rename that fails leaves no temporary file behind.
  fs::create_directories(folder / "17-4.answer" / "inside");
  // A file cannot be renamed over a directory, so the folder in the answer's place makes the last
  // step fail.
  auto failed = agents::answer(data, "17-4", "allow");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Could not answer: ", 0), 0u) << failed.error();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder))
    files += e.path().filename() != "17-4.json" && e.path().filename() != "17-4.answer";
  EXPECT_EQ(files, 0u);
}

// Eight threads give 50 answers each to one request, half of the threads allowing and half
// denying. Which answer ends up in the file is open, but it must be one whole answer and not a mix
// of two.
TEST_F(Approvals, ConcurrentAnswersNeverInterleave) {
  put("3-3.json", "{}");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // A failed ASSERT returns from the lambda, so it ends this thread's loop and not the test.
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(agents::answer(data, "3-3", i % 2 ? "allow" : "deny").ok());
    });
  for (auto& t : threads) t.join();
  const std::string last = read_file(folder / "3-3.answer");
  EXPECT_TRUE(last == kAllow || last.find("\"deny\"") != std::string::npos) << last;
  EXPECT_TRUE(Json::accept(last)) << last;
  // `waiting` is not called here, so no stamp adds to the count. A third entry would be a
  // temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "request and answer only";
}

// ---- The event log ----

namespace {

struct Events : AgentsHome {
  fs::path log = data / "agent-events.jsonl";
  // An error is recorded as a test failure and turned into an empty result, so `value()` is not
  // called on a failed one.
  agents::AgentLines read(std::optional<uint64_t> offset) {
    auto r = agents::events(data, offset);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : agents::AgentLines{};
  }
};

}  // namespace

TEST_F(Events, NoLogAndFirstCalls) {
  auto none = read(std::nullopt);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.offset, 0u);
  EXPECT_EQ(read(5).offset, 0u);

  write_file(log, std::string(4999, 'x') + "\n");
  // Without an offset the reading position starts at the end, here 4999 + 1 bytes, and what the
  // log already holds is skipped.
  EXPECT_EQ(read(std::nullopt).offset, 5000u);
  write_file(log, std::string(99, 'x') + "\n");
  auto caught_up = read(100);
  EXPECT_TRUE(caught_up.lines.empty());
  EXPECT_EQ(caught_up.offset, 100u);
  EXPECT_EQ(read_file(log).size(), 100u);

  write_file(log, std::string(119, 'y') + "\n");
  // Offset 300 lies beyond the 120 bytes of the new log, so the log must have been replaced, and
  // reading starts again at 0.
  auto shrunk = read(300);
  EXPECT_EQ(shrunk.lines, std::vector<std::string>{std::string(119, 'y')});
  EXPECT_EQ(shrunk.offset, 120u);
}

TEST_F(Events, CompleteLinesTrimmedAndDecoded) {
  write_file(log, "  a  \n\n   \nb\r\n{\"x\":\"\xff\"}\npartial");
  auto r = read(0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "{\"x\":\"\xef\xbf\xbd\"}"}));
  // `partial` is 7 bytes long, and the offset stays at its start. Offsets count the bytes in the
  // file: the lone 0xFF is one byte there, though it is handed out as the three bytes of U+FFFD.
  const uint64_t partial_at = read_file(log).size() - 7;
  EXPECT_EQ(r.offset, partial_at);
  EXPECT_TRUE(read(partial_at).lines.empty());
  EXPECT_EQ(read(partial_at).offset, partial_at) << "an unfinished line waits";
  std::ofstream(log, std::ios::app) << " end\n";
  EXPECT_EQ(read(partial_at).lines, std::vector<std::string>{"partial end"});
}

TEST_F(Events, ReadsAtMostTheLimitPerCall) {
  std::string many;
  while (many.size() < 300000) many.append(99, 'l').append("\n");
  write_file(log, many);
  auto first = read(0);
  // Lines are 100 bytes long, so 2,621 fit into 262,144 bytes and 44 bytes are left over. The
  // second call reads the other 379 of the 3,000 lines.
  EXPECT_EQ(first.offset, 262100u) << "just after the last whole line within 262,144 bytes";
  EXPECT_EQ(first.lines.size(), 2621u);
  auto second = read(first.offset);
  EXPECT_EQ(second.offset, many.size());
  EXPECT_EQ(first.lines.size() + second.lines.size(), many.size() / 100);

  write_file(log, std::string(400000, 'L') + "\nz\n");
  auto long_first = read(0);
  EXPECT_TRUE(long_first.lines.empty());
  // No newline lies within the limit, so the whole window is passed over without a line; otherwise
  // the offset would stand still for good. The remaining 137,856 bytes then arrive as a line of
  // their own.
  EXPECT_EQ(long_first.offset, 262144u);
  auto long_rest = read(long_first.offset);
  EXPECT_EQ(long_rest.lines, (std::vector<std::string>{std::string(400000 - 262144, 'L'), "z"}));
  EXPECT_EQ(long_rest.offset, 400003u);
}

TEST_F(Events, ACaughtUpLargeLogIsEmptied) {
  write_file(log, std::string(2097151, 'x'));
  EXPECT_EQ(read(2097151).offset, 2097151u);
  EXPECT_EQ(fs::file_size(log), 2097151u);
  // 2,097,152 bytes is the size from which a log is emptied, provided the caller's offset shows
  // that it has been read to the end. The returned offset goes back to 0 with it.
  write_file(log, std::string(2097152, 'x'));
  EXPECT_EQ(read(std::nullopt).offset, 2097152u) << "a call without an offset never empties";
  EXPECT_EQ(fs::file_size(log), 2097152u);
  auto emptied = read(2097152);
  EXPECT_TRUE(emptied.lines.empty());
  EXPECT_EQ(emptied.offset, 0u);
  EXPECT_EQ(fs::file_size(log), 0u);
  std::ofstream(log, std::ios::app) << "new\n";
  EXPECT_EQ(read(0).lines, std::vector<std::string>{"new"});
}

TEST_F(Events, TheCommandJoinsRequestsAndTheFrontApp) {
  platform::stand_in::set_workspace({{.pid = 77, .bundle_id = "com.apple.Terminal", .name = "Terminal"}});
  platform::stand_in::set_front(77);
  auto quiet = agents::commands::events_in(data, std::nullopt);
  ASSERT_TRUE(quiet.ok());
  // The front app is set, yet `front` is null: it is reported once requests are waiting.
  EXPECT_EQ(quiet.value().dump(), R"({"lines":[],"offset":0,"approvals":[],"front":null})");
  EXPECT_TRUE(fs::exists(data / "approvals" / "alive")) << "each poll keeps the stamp fresh";

  // `events_in` takes no clock, so these files keep their real time of writing instead of one set
  // around `kNow`.
  write_file(data / "approvals" / "5-1.json",
             request("ttys001", R"({"tool_name":"WebSearch","tool_input":{"query":"q"}})"));
  write_file(data / "approvals" / "5-2.json", request("", "{}"));
  auto busy = agents::commands::events_in(data, 0);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy.value()["approvals"].size(), 2u);
  EXPECT_EQ(busy.value()["front"], "com.apple.Terminal");
  EXPECT_EQ(
      busy.value()["approvals"][0].dump(),
      R"({"id":"5-1","tool":"WebSearch","project":null,"session":null,"ask":"Search the web for this?","what":"q",)"
      R"("detail":null,"canAllow":true,"whyNot":null,"tty":"ttys001"})");

  // An app in front without a bundle identifier, and none in front.
  platform::stand_in::set_workspace({{.pid = 77, .name = "Tool"}});
  EXPECT_EQ(agents::commands::events_in(data, 0).value()["front"], nullptr);
  platform::stand_in::set_workspace({{.pid = 77, .bundle_id = "com.apple.Terminal"}});
  platform::stand_in::set_front(std::nullopt);
  EXPECT_EQ(agents::commands::events_in(data, 0).value()["front"], nullptr);
  platform::stand_in::set_workspace({});
}

// ---- The whole road of one request, through the real script ----

TEST_F(AgentsHome, ARequestTravelsFromTheScriptToTheNotchAndBack) {
  auto installed = agents::install_script(data);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The first poll writes the stamp: the script now finds the program alive.
  ASSERT_TRUE(agents::commands::events_in(data, std::nullopt).ok());

  // Written by the agent thread and read here after `join`, so it needs no lock.
  std::optional<velk::Result<actions::Ran>> ran;
  std::thread agent([&] {
    // After `-c` and its command, `sh` becomes `$0`, the request `$1` and the script's path `$2`.
    // As arguments they need no shell quoting.
    ran = actions::run("/bin/sh",
                       {"-c", "printf '%s' \"$1\" | \"$2\" --approve", "sh",
                        R"({"tool_name":"Bash","tool_input":{"command":"rm -rf build"},"cwd":"/Users/me/shop"})",
                        installed.value().string()},
                       30s);
  });

  std::string id;
  // 1,000 rounds with 10 ms of sleep make about 10 s, well within the 30 s the script is given.
  for (int i = 0; i < 1000 && id.empty(); ++i) {
    auto polled = agents::commands::events_in(data, 0);
    ASSERT_TRUE(polled.ok());
    if (!polled.value()["approvals"].empty())
      id = polled.value()["approvals"][0]["id"];
    else
      std::this_thread::sleep_for(10ms);
    if (!id.empty()) {
      EXPECT_EQ(polled.value()["approvals"][0]["what"], "rm -rf build");
      EXPECT_EQ(polled.value()["approvals"][0]["project"], "shop");
    }
  }
  ASSERT_FALSE(id.empty()) << "the request never showed";
  ASSERT_TRUE(agents::answer(data, id, "allow").ok());
  agent.join();
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->error() : "");
  EXPECT_EQ(ran->value().out, kAllow);
  EXPECT_TRUE(agents::commands::events_in(data, 0).value()["approvals"].empty()) << "the script cleaned up";
}
