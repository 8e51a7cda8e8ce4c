/*
 * Checks the Mail commands for reading the inbox and for reading, showing and replying to one
 * message, along with the parsers beneath them. The fixture tests queue canned osascript results
 * with osascript(), run a command through call(), answer() or error(), then compare the recorded
 * runs and the returned JSON or error text. The queue and the record are shared state, so table
 * tests call fresh() before each case, and answers must be queued before the command runs. The
 * MailParse tests skip the runner and hand text straight to the parsing functions, where limits
 * and malformed input are easier to cover.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/programs.h"
#include "personal/mail.h"
#include "personal/mail_scripts.h"
#include "script_scene.h"
#include "util/text.h"

using namespace std::chrono_literals;
using script_scene::failed;
using script_scene::said;
using testing_support::repeat;

namespace {

constexpr char RS = '\x1e';
constexpr char FS = '\x1f';
// String copies of the separators let the conditional in the join loops mix them with an empty
// literal; a bare char and "" have no common type there.
const std::string kRS(1, RS);
const std::string kFS(1, FS);

// Fields joined with character 31.
std::string fields(const std::vector<std::string>& f) {
  std::string out;
  // The separator goes before each field but the first, so empty fields keep their place: {"a",
  // "", "b"} becomes a, 31, 31, b. Tests that expect a missing value to be refused depend on this.
  for (size_t i = 0; i < f.size(); ++i) out += (i ? kFS : "") + f[i];
  return out;
}
// Rows joined with character 30.
std::string rows(const std::vector<std::string>& r) {
  std::string out;
  // Joining a head with one empty row leaves a trailing character 30, which is how the "empty row
  // dropped" case gets its blank row.
  for (size_t i = 0; i < r.size(); ++i) out += (i ? kRS : "") + r[i];
  return out;
}
// Puts the five fields in the order the inbox parser reads them: id, subject, sender, age, read.
// Sender and read flag are fixed because the callers vary just the other three.
std::string mail_row(const std::string& id, const std::string& subject, const std::string& age) {
  return fields({id, subject, "Ada <ada@example.com>", age, "false"});
}

class Mail : public script_scene::Scene {
 protected:
  // The seconds come in as JSON, not as an integer, so one helper can carry both 0 and UINT64_MAX
  // without narrowing.
  tk::Json inbox_args(tk::Json seconds, const std::string& filter, const std::string& wanted) {
    return {{"secondsBack", std::move(seconds)}, {"filter", filter}, {"wanted", wanted}};
  }
};

// What reaches osascript: "-e", the inbox script, the bounded seconds, the
// kind word and the cleaned text, one argument each, limit 60 s.
TEST_F(Mail, InboxArgumentsAreBoundedCheckedAndPassedApart) {
  struct Case {
    const char* name;
    tk::Json seconds;
    std::string filter, wanted;
    std::vector<std::string> values;  // empty: refused, nothing runs
  };
  // Each of these characters takes two bytes in UTF-8, so the text is 200 bytes long. Accepting it
  // and refusing it with one more letter shows that the limit counts characters, not bytes.
  const std::string hundred = repeat("\u00e9", 100);
  // The leading quote would end a string literal if this were pasted into script source. It has to
  // arrive unchanged, as a single argument, with no escaping added.
  const std::string hostile = "\" & (do shell script \"touch /tmp/x\") & \"";
  // Seconds are clamped to 60 through 2678400, which is 31 * 86400. The kind is trimmed but stays
  // case-sensitive, so " new " passes and "New" is refused. The wanted text matters for "from" and
  // "about" alone; "new" sends an empty string in its place. Cleaning folds runs of white space
  // and control characters into one space and drops them at the ends, so a, 1, tab, b, 127 becomes
  // "a b", and a text of blanks counts as empty and is refused.
  const std::vector<Case> cases = {
      {"0 looks back a minute", 0, "all", "", {"60", "all", ""}},
      {"59", 59, "all", "", {"60", "all", ""}},
      {"60", 60, "all", "", {"60", "all", ""}},
      {"a day", 86400, "all", "", {"86400", "all", ""}},
      {"31 days", 2678400, "all", "", {"2678400", "all", ""}},
      {"beyond 31 days", 10000000, "all", "", {"2678400", "all", ""}},
      {"largest", UINT64_MAX, "all", "", {"2678400", "all", ""}},
      {"new ignores wanted", 60, "new", "Ada", {"60", "new", ""}},
      {"kind trimmed", 60, " new ", "", {"60", "new", ""}},
      {"capital kind", 60, "New", "", {}},
      {"unknown kind", 60, "unread", "", {}},
      {"empty kind", 60, "", "x", {}},
      {"from", 60, "from", " Ada\nLovelace ", {"60", "from", "Ada Lovelace"}},
      {"about with controls", 60, "about", "a\x01\tb\x7f", {"60", "about", "a b"}},
      {"from 100 characters", 60, "from", hundred, {"60", "from", hundred}},
      {"from 101 characters", 60, "from", hundred + "x", {}},
      {"from blank", 60, "from", " \n\t\u00a0 ", {}},
      {"about empty", 60, "about", "", {}},
      {"hostile text", 60, "about", hostile, {"60", "about", hostile}},
      {"backslashes", 60, "from", "a\\\\b\\n", {"60", "from", "a\\\\b\\n"}},
      {"option-like text", 60, "from", "-e", {"60", "from", "-e"}},
  };
  for (const auto& c : cases) {
    // The checks below count runs for one case, so the record must not still hold the run of the
    // case before.
    fresh();
    // An answer is queued for refused cases too; what shows that nothing ran is the empty call
    // record, not a lack of answers.
    osascript({said(fields({"0", "0", "true"}) + "\n")});
    const auto a = call("mac_mail_inbox", inbox_args(c.seconds, c.filter, c.wanted));
    const auto runs = script_runs();
    if (c.values.empty()) {
      // ASSERT leaves the whole test at once, so error() is not read from a successful result. The
      // cases after a failing one are then not run.
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), "Say whose email or what about.") << c.name;
      EXPECT_TRUE(rec().calls().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    ASSERT_EQ(runs.size(), 1u) << c.name;
    // The script text is one argument and the values follow it as separate ones, so comparing the
    // whole vector also catches a value that was merged, reordered or added.
    std::vector<std::string> args{"-e", std::string(mail::scripts::kInbox)};
    args.insert(args.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(runs[0].args, args) << c.name;
    EXPECT_EQ(runs[0].limit, 60s) << c.name;
  }
}

// A page's JSON carries valid UTF-8 only; the body passes other bytes on
// as they are, in their own argument.
TEST_F(Mail, InvalidUtf8IsOneArgumentLikeAnyText) {
  osascript({said(fields({"0", "0", "true"}))});
  // Calls the function directly, since this text could not come through the JSON layer. The bytes
  // ff and fe and the unfinished sequence c3 at the end must come out exactly as they went in.
  ASSERT_TRUE(mail::mac_mail_inbox(60, "about", "a\xff\xfe b\xc3").ok());
  const auto runs = script_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-e", std::string(mail::scripts::kInbox), "60", "about", "a\xff\xfe b\xc3"}));
}

TEST_F(Mail, InboxArgumentsOfTheWrongTypeRunNothing) {
  // Covers a negative number, a fraction and two missing keys. Note that -1 is refused as an
  // argument, whereas 0 is a valid one and is raised to 60.
  for (const auto& payload :
       {tk::Json{{"secondsBack", -1}, {"filter", "all"}, {"wanted", ""}},
        tk::Json{{"secondsBack", 1.5}, {"filter", "all"}, {"wanted", ""}}, tk::Json{{"filter", "all"}, {"wanted", ""}},
        tk::Json{{"secondsBack", 60}, {"filter", "all"}}}) {
    const auto a = call("mac_mail_inbox", payload);
    ASSERT_FALSE(a.ok()) << payload.dump();
    // Just the beginning is compared, which leaves open which argument is named and how the reason
    // is worded.
    EXPECT_TRUE(a.error().starts_with("invalid args `")) << a.error();
  }
  // Nothing resets the record inside the loop, so one check at the end covers the four payloads
  // together.
  EXPECT_TRUE(rec().calls().empty());
}

// One more run after "changed", never a third; the second run is read like
// the first.
TEST_F(Mail, InboxRunsAgainOnceWhenMailChanged) {
  // The head says 2 unread and 1 matched, and one row follows. The different numbers let the
  // checks below tell the unread count from the number of items.
  const std::string good = rows({fields({"2", "1", "true"}), mail_row("7", "Hi", "30")}) + "\n";
  struct Case {
    const char* name;
    std::vector<velk::Result<actions::Ran>> answers;
    std::string error;  // empty: the good inbox
    size_t runs;
  };
  // Several cases queue a good answer that must stay unused. In "changed twice" a third run would
  // find it and succeed, so both the error and the count of 2 would give that away. Answers are
  // trimmed before they are compared, hence " changed \r\n" also leads to a second run. When -1743
  // and -600 appear together, -600 decides the message. The long error is trimmed first and then
  // cut to 200 characters plus an ellipsis.
  const std::vector<Case> cases = {
      {"answered at once", {said(good)}, "", 1},
      {"changed, then answered", {said("changed\n"), said(good)}, "", 2},
      {"changed with spaces", {said(" changed \r\n"), said(good)}, "", 2},
      {"changed twice",
       {said("changed\n"), said("changed\n"), said(good)},
       "Mail kept changing as it was read; ask again in a moment.",
       2},
      {"changed, then no accounts", {said("changed\n"), said("no accounts\n")}, "mail:no-accounts", 2},
      {"changed, then a runner error",
       {said("changed\n"), velk::Err{"/usr/bin/osascript did not finish within 60s"}},
       "/usr/bin/osascript did not finish within 60s",
       2},
      {"changed, then refused",
       {said("changed\n"), failed("execution error: Not authorized (-1743)")},
       "automation:Mail",
       2},
      {"no accounts", {said("no accounts\n"), said(good)}, "mail:no-accounts", 1},
      {"osascript missing",
       {velk::Err{"could not start /usr/bin/osascript: No such file or directory"}},
       "could not start /usr/bin/osascript: No such file or directory",
       1},
      {"killed at 60 s",
       {velk::Err{"/usr/bin/osascript did not finish within 60s"}},
       "/usr/bin/osascript did not finish within 60s",
       1},
      {"-1743 and -600", {failed("error -1743 then -600")}, "Mail did not answer; it may still be opening.", 1},
      {"-1728", {failed("Can't get inbox. (-1728)")}, "Mail did not answer; it may still be opening.", 1},
      {"-609", {failed("Connection is invalid. (-609)")}, "Mail did not answer; it may still be opening.", 1},
      {"-1743 alone", {failed("Not allowed. (-1743)")}, "automation:Mail", 1},
      {"other error", {failed("  " + repeat("e", 250) + "\n")}, repeat("e", 200) + "\u2026", 1},
      {"empty error", {failed("")}, "", 1},
      {"unreadable", {said("")}, "Mail gave an answer Velk could not read.", 1},
  };
  for (const auto& c : cases) {
    fresh();
    osascript(c.answers);
    const auto a = call("mac_mail_inbox", inbox_args(3600, "all", ""));
    EXPECT_EQ(script_runs().size(), c.runs) << c.name;
    // "empty error" is a failed run whose message is itself empty, which the error field cannot
    // tell from success. The name decides, so renaming that case without changing this line breaks
    // the test.
    if (c.error.empty() && std::string(c.name) != "empty error") {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
      EXPECT_EQ(a.value().json["unread"], 2) << c.name;
      EXPECT_EQ(a.value().json["items"].size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), c.error) << c.name;
    }
    // The script sits at index 1, after "-e". Checking each run shows that the second attempt uses
    // the same script as the first.
    for (const auto& run : script_runs()) EXPECT_EQ(run.args[1], mail::scripts::kInbox) << c.name;
  }
}

TEST_F(Mail, InboxAnswersItsRecordAsJson) {
  // Surplus fields in the head and in rows are ignored. The id -4 is kept as it is, while the age
  // -5 becomes 0, which also puts that row ahead of the one aged 40.
  osascript({said(rows({fields({"3", "2", "true", "ignored"}),
                        fields({"-4", " Re:\tthe\r\nplan ", "\"Doe, Jane\" <jane@example.com>", "-5", " true "}),
                        fields({"12", "", "", "40", "false", "extra"})}) +
                  "\r\n")});
  const auto j = answer("mac_mail_inbox", inbox_args(600, "all", ""));
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(j.dump(),
            R"({"unread":3,"matched":2,"wasRunning":true,"items":[)"
            R"({"id":-4,"subject":"Re: the plan","from":"Doe, Jane","address":"jane@example.com","age":0,"read":true},)"
            R"({"id":12,"subject":"","from":"","address":"","age":40,"read":false}]})");
}

TEST(MailParse, InboxHeadAndRows) {
  struct Case {
    const char* name;
    std::string answer;
    bool readable;
    // These defaults are not looked at for unreadable cases, because the loop moves on before
    // comparing them.
    uint64_t unread = 0, matched = 0;
    bool running = false;
    std::vector<int64_t> ids = {};
  };
  // A head needs three fields, with two unsigned 64-bit counts; 18446744073709551616 is one too
  // large and makes the whole answer unreadable. A bad row is merely dropped. Of the eight rows in
  // "bad rows dropped", those with ids +4 and -5 survive, with ages 10 and 0, so the expected
  // order is -5, 4. The matched count stays 9 because it is taken from the head, not from the
  // surviving rows.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"line feed alone", "\n", false},
      {"two fields", fields({"3", "0"}), false},
      {"head only", fields({"3", "0", "false"}), true, 3, 0, false},
      {"head with line ends", fields({" 3 ", "+0", " true "}) + "\r\n\n", true, 3, 0, true},
      {"plus sign", fields({"+3", "1", "TRUE"}), true, 3, 1, false},
      {"negative head", fields({"-1", "0", "true"}), false},
      {"head beyond 64 bits", fields({"18446744073709551616", "0", "true"}), false},
      {"largest head", fields({"18446744073709551615", "0", "true"}), true, UINT64_MAX, 0, true},
      {"letters in head", fields({"3", "x", "true"}), false},
      {"empty count", fields({"", "1", "true"}), false},
      {"bad rows dropped",
       rows({fields({"1", "9", "true"}), fields({"1", "s", "f", "10"}), fields({"x", "s", "f", "10", "true"}),
             fields({"", "s", "f", "10", "true"}), fields({"2", "s", "f", "ten", "true"}),
             fields({"3", "s", "f", "1.5", "true"}), fields({"+4", "s", "f", "+10", "true"}),
             fields({"-5", "s", "f", "-5", "true"})}),
       true,
       1,
       9,
       true,
       {-5, 4}},
      {"empty row dropped", rows({fields({"0", "0", "false"}), ""}) + kRS, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto inbox = mail::parse_inbox(c.answer);
    ASSERT_EQ(inbox.has_value(), c.readable) << c.name;
    if (!inbox) continue;
    EXPECT_EQ(inbox->unread, c.unread) << c.name;
    EXPECT_EQ(inbox->matched, c.matched) << c.name;
    EXPECT_EQ(inbox->was_running, c.running) << c.name;
    std::vector<int64_t> ids;
    for (const auto& item : inbox->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// Age 0 gives one item and ages 2 to 298 give 149 pairs, 299 items in total. The 300th place
// therefore splits the pair aged 300, ids 99 and 100, and a stable sort keeps id 99.
TEST(MailParse, InboxKeepsThe300NewestInStableOrder) {
  std::vector<std::string> r{fields({"0", "400", "true"})};
  // Ages 400, 398, 398, 396, 396, ... 2, 2, 0: pairs of equal age.
  for (int i = 0; i < 400; ++i) r.push_back(mail_row(std::to_string(i), "s", std::to_string((400 - i) / 2 * 2)));
  const auto inbox = mail::parse_inbox(rows(r));
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->items.size(), 300u);
  EXPECT_EQ(inbox->matched, 400u);
  for (size_t i = 1; i < inbox->items.size(); ++i) {
    const auto &a = inbox->items[i - 1], &b = inbox->items[i];
    // Rows arrive with rising ids, so among equal ages a rising id means that arrival order was
    // kept.
    ASSERT_TRUE(a.age < b.age || (a.age == b.age && a.id < b.id)) << i;
  }
  EXPECT_EQ(inbox->items.front().age, 0u);
  EXPECT_EQ(inbox->items.back().age, 300u);
}

TEST_F(Mail, TenMegabytesOfRowsComeDownTo300Items) {
  std::vector<std::string> r{fields({"0", "1500", "false"})};
  // Ages fall from 1500 to 1 as ids rise, so the newest row comes last in the text. After sorting,
  // id 1499 with age 1 is first and the 300th item has age 300.
  for (int i = 0; i < 1500; ++i) r.push_back(mail_row(std::to_string(i), repeat("s", 7000), std::to_string(1500 - i)));
  const std::string text = rows(r) + "\r\n";
  // Guards the premise of the test: if the rows were made shorter, it would fail here instead of
  // quietly testing a small input.
  ASSERT_GT(text.size(), 10'000'000u);
  osascript({said(text)});
  const auto j = answer("mac_mail_inbox", inbox_args(600, "all", ""));
  ASSERT_EQ(j["items"].size(), 300u);
  EXPECT_EQ(j["items"][0]["id"], 1499);
  EXPECT_EQ(j["items"][299]["age"], 300);
  EXPECT_EQ(j["matched"], 1500);
}

TEST(MailParse, SendersAndOneLine) {
  struct Case {
    std::string sender, name, address;
  };
  // The last bracket pair at the end holds the address, and quotes are taken off only at the ends
  // of the name, so ""Q"" <a> <b> gives Q"" <a> and b. With no name before the brackets, the
  // address serves as the name. Without a closed pair the whole text is the name, and it is also
  // the address if it contains @.
  const std::vector<Case> cases = {
      {"\"Doe, Jane\" <jane>", "Doe, Jane", "jane"},
      {"<jane>", "jane", "jane"},
      {"Jane Doe", "Jane Doe", ""},
      {"jane@example.com", "jane@example.com", "jane@example.com"},
      {"  Jane\n Doe   < jane@x.org >", "Jane Doe", "jane@x.org"},
      {"\"\"Q\"\" <a> <b>", "Q\"\" <a>", "b"},
      {"Jane <", "Jane <", ""},
      {"a@b <c", "a@b <c", "a@b <c"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::split_sender(c.sender), std::pair(c.name, c.address)) << c.sender;
  // The line separator U+2028, the no-break space U+00A0 and the control U+0085 fold like ordinary
  // white space, so a run that mixes them becomes one space or vanishes at the end.
  EXPECT_EQ(mail::one_line(" a\t\tb\r\n\u2028c\x01\x1f d \u00a0\u0085"), "a b c d");
  EXPECT_EQ(mail::one_line("caf\u00e9 \U0001F600\xff"), "caf\u00e9 \U0001F600\xff");
  EXPECT_EQ(mail::one_line("\n\t "), "");
}

TEST(MailParse, RefusalTestsMailsOwnNumbersFirst) {
  struct Case {
    std::string err, expected;
  };
  // The first two texts match both kinds of refusal and so settle the order of the tests: -600 and
  // -1728 win over -1743 and "Not authorized".
  const std::vector<Case> cases = {
      {"-1743 and -600", "Mail did not answer; it may still be opening."},
      {"Not authorized (-1728)", "Mail did not answer; it may still be opening."},
      {"-609", "Mail did not answer; it may still be opening."},
      {"error -1743", "automation:Mail"},
      {"Not authorized to send Apple events to Mail.", "automation:Mail"},
      {repeat("x", 250), repeat("x", 200) + "\u2026"},
      {"  short\n", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::refusal(c.err), c.expected) << c.err;
}

// ---- one message: read, show, reply ----

TEST_F(Mail, IdsOfZeroOrBelowRunNothing) {
  for (const char* command : {"mac_mail_message", "mac_mail_show", "mac_mail_reply"}) {
    for (int64_t id : {int64_t{0}, int64_t{-3}, INT64_MIN}) {
      EXPECT_EQ(error(command, {{"id", id}}), "That is not an email in the inbox.") << command << " " << id;
    }
    // A string of digits is not converted and 1.5 is not cut down to 1; both fail while the
    // arguments are read, with a different message from that of an id out of range.
    EXPECT_TRUE(error(command, {{"id", "7"}}).starts_with("invalid args `id`")) << command;
    EXPECT_TRUE(error(command, {{"id", 1.5}}).starts_with("invalid args `id`")) << command;
  }
  EXPECT_TRUE(rec().calls().empty());
}

TEST_F(Mail, EachMessageScriptGetsTheIdAlone) {
  struct Case {
    const char* command;
    std::string_view script;
  };
  for (const auto& c : {Case{"mac_mail_message", mail::scripts::kMessage}, Case{"mac_mail_show", mail::scripts::kShow},
                        Case{"mac_mail_reply", mail::scripts::kReply}}) {
    fresh();
    osascript({said("gone\n")});
    (void)call(c.command, {{"id", INT64_MAX}});
    const auto runs = script_runs();
    ASSERT_EQ(runs.size(), 1u) << c.command;
    // The largest id must keep all its digits. Passing through a double would turn it into
    // 9223372036854775808.
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-e", std::string(c.script), "9223372036854775807"}))
        << c.command;
    EXPECT_EQ(runs[0].limit, 60s) << c.command;
    EXPECT_EQ(rec().calls().size(), 1u) << c.command << ": nothing else runs for a gone message";
  }
}

TEST_F(Mail, GoneMessageIsNullForReadingAndAnErrorOtherwise) {
  // The one queued answer has to serve the three calls below, since nothing is queued again
  // between them.
  osascript({said(" gone \n")});
  EXPECT_EQ(answer("mac_mail_message", {{"id", 5}}), nullptr);
  EXPECT_EQ(error("mac_mail_show", {{"id", 5}}), "That email is no longer in the inbox.");
  EXPECT_EQ(error("mac_mail_reply", {{"id", 5}}), "That email is no longer in the inbox.");
  EXPECT_TRUE(rec().calls_to(actions::programs::open()).empty());
}

TEST_F(Mail, FailedScriptsAreMailsRefusals) {
  struct Case {
    velk::Result<actions::Ran> ran;
    std::string expected;
  };
  // The last case is one character over the limit: 201 letters come back as 200 and an ellipsis.
  const std::vector<Case> cases = {
      {velk::Err{"could not start /usr/bin/osascript: No such file or directory"},
       "could not start /usr/bin/osascript: No such file or directory"},
      {velk::Err{"/usr/bin/osascript did not finish within 60s"}, "/usr/bin/osascript did not finish within 60s"},
      {failed("-1743 -600"), "Mail did not answer; it may still be opening."},
      {failed("Not authorized"), "automation:Mail"},
      {failed(repeat("z", 201)), repeat("z", 200) + "\u2026"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"mac_mail_message", "mac_mail_show", "mac_mail_reply"}) {
      fresh();
      osascript({c.ran});
      EXPECT_EQ(error(command, {{"id", 9}}), c.expected) << command;
      // One recorded call means that a failed script is not tried again, and that show does not go
      // on to run open.
      EXPECT_EQ(rec().calls().size(), 1u) << command;
    }
  }
}

TEST_F(Mail, ReplySucceedsOnAnyOutputButGone) {
  // Just the whole trimmed text "gone" counts as gone, so "gone!" and "gone\ngone" still succeed.
  // "changed" has no special meaning here, unlike for the inbox.
  for (const std::string out : {"opened\n", "", "gone!", "gone\ngone", "changed"}) {
    fresh();
    osascript({said(out)});
    EXPECT_EQ(answer("mac_mail_reply", {{"id", 1}}), "The reply is open in Mail.") << out;
  }
}

TEST_F(Mail, MessageAnswersItsRecordAsJson) {
  osascript({said(fields({" Lunch\n plans ", "Ada Lovelace <ada@example.com>", " 42 ", "a@x, missing value, , b@y",
                          "\r\nHello\x1f there\r\nline\rend\n\n"}) +
                  "\n")});
  const auto j = answer("mac_mail_message", {{"id", 3}});
  // The expected text is parsed and dumped again so that both sides go through the same escaping.
  EXPECT_EQ(j.dump(), tk::Json::parse(R"({"subject":"Lunch plans","from":"Ada Lovelace","address":"ada@example.com",)"
                                      R"("to":["a@x","b@y"],"age":42,"body":"Hello\u001f there\nline\nend"})")
                          .dump());
}

TEST(MailParse, MessageFields) {
  struct Case {
    const char* name;
    std::string answer;
    bool readable;
    uint64_t age = 0;
    std::vector<std::string> to = {};
    std::string body = "";
  };
  // Age is read as a signed 64-bit number, so 9223372036854775808 is unreadable while -20 becomes
  // 0. Recipients are split at a comma followed by a space: "a,b,  c" gives "a,b" and "c". In the
  // body, CR LF and a lone CR each become one line feed, but LF CR counts as two line ends. The
  // literals with \x1f are split because a following b would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"four fields", fields({"s", "f", "1", "a"}), false},
      {"four fields and a line feed", fields({"s", "f", "1", "a"}) + "\n", false},
      {"age soon", fields({"s", "f", "soon", "", "b"}), false},
      {"age empty", fields({"s", "f", " ", "", "b"}), false},
      {"age beyond 64 bits", fields({"s", "f", "9223372036854775808", "", "b"}), false},
      {"negative age", fields({"s", "f", "-20", "", "b"}), true, 0, {}, "b"},
      {"plus age", fields({"s", "f", "+20", "", "b"}), true, 20, {}, "b"},
      {"separators kept in body",
       fields({"s", "f", "1", "x",
               "a\x1f"
               "b\x1f"}) +
           "\n",
       true,
       1,
       {"x"},
       "a\x1f"
       "b\x1f"},
      {"one line feed removed", fields({"s", "f", "1", "", "body"}) + "\n\n", true, 1, {}, "body"},
      {"recipients", fields({"s", "f", "1", "a, missing value, , b", ""}), true, 1, {"a", "b"}, ""},
      {"comma without space", fields({"s", "f", "1", "a,b,  c", ""}), true, 1, {"a,b", "c"}, ""},
      {"line ends", fields({"s", "f", "1", "", "a\r\nb\rc\n\rd\r\r\ne"}), true, 1, {}, "a\nb\nc\n\nd\n\ne"},
      {"body trimmed", fields({"s", "f", "1", "", "\u3000 text \r\n"}), true, 1, {}, "text"},
  };
  for (const auto& c : cases) {
    const auto m = mail::parse_message(c.answer);
    ASSERT_EQ(m.has_value(), c.readable) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->age, c.age) << c.name;
    EXPECT_EQ(m->to, c.to) << c.name;
    EXPECT_EQ(m->body, c.body) << c.name;
  }
  // 25000 two-byte characters are cut to 20000, which is 40000 bytes, so this limit counts
  // characters too.
  const auto long_body = mail::parse_message(fields({"s", "f", "1", "", repeat("\u00e9", 25000)}));
  ASSERT_TRUE(long_body);
  EXPECT_EQ(long_body->body, repeat("\u00e9", 20000) + "\u2026");
  // Exactly 20000 characters is still within the limit and must not gain an ellipsis.
  const auto exact = mail::parse_message(fields({"s", "f", "1", "", repeat("b", 20000)}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, repeat("b", 20000));
}

TEST(MailParse, MessageLinks) {
  struct Case {
    std::string id;
    std::optional<std::string> link;
  };
  // The limit of 998 applies after the angle brackets are removed: the bracketed form is 1000 long
  // and accepted, while 999 letters without brackets are refused.
  const std::string max = repeat("a", 998);
  const std::vector<Case> cases = {
      {"<<abc+1>>", "message://%3Cabc%2B1%3E"},
      {" <x@y.z> \n", "message://%3Cx@y.z%3E"},
      {"a-b.c_d~e@f", "message://%3Ca-b.c_d~e@f%3E"},
      {"\u00e9/%:", "message://%3C%C3%A9%2F%25%3A%3E"},
      {"<>", std::nullopt},
      {"<<>>", std::nullopt},
      {"", std::nullopt},
      {"-x", std::nullopt},
      {"<-x>", std::nullopt},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\u00a0b", std::nullopt},
      {"a\u3000b", std::nullopt},
      {max, "message://%3C" + max + "%3E"},
      {"<" + max + ">", "message://%3C" + max + "%3E"},
      {max + "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::message_link(c.id), c.link) << c.id;
}

TEST_F(Mail, ShowOpensTheLinkThroughTheRunner) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<velk::Result<actions::Ran>> open;  // empty: open must not run
    std::string expected;
    bool ok;
  };
  // Errors from open are trimmed and cut to 200 characters but not matched against Mail's numbers:
  // the text with -1743 and -600 comes back as it is, although the same numbers from osascript
  // would change the message.
  const std::vector<Case> cases = {
      {"opened", "<abc+1@x>\n", {said("")}, "Opened in Mail.", true},
      {"open fails",
       "abc",
       {failed("  The file does not exist. -1743 -600\n")},
       "The file does not exist. -1743 -600",
       false},
      {"open fails long", "abc", {failed(repeat("o", 300))}, repeat("o", 200) + "\u2026", false},
      {"open is late",
       "abc",
       {velk::Err{"/usr/bin/open did not finish within 5s"}},
       "/usr/bin/open did not finish within 5s",
       false},
      {"no link", "<>", {}, "Mail can't open that email by itself.", false},
      {"option-like id", "-a", {}, "Mail can't open that email by itself.", false},
      {"space inside", "a b", {}, "Mail can't open that email by itself.", false},
      {"999 bytes", repeat("x", 999), {}, "Mail can't open that email by itself.", false},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said(c.id)});
    // Answers for open are queued under its own program, apart from those for osascript.
    for (const auto& o : c.open) rec().answer(actions::programs::open(), o);
    const auto a = call("mac_mail_show", {{"id", 11}});
    const auto opens = rec().calls_to(actions::programs::open());
    if (c.open.empty()) {
      EXPECT_TRUE(opens.empty()) << c.name;
    } else {
      ASSERT_EQ(opens.size(), 1u) << c.name;
      // The expected link is built with message_link itself, so this checks the hand-over and not
      // the encoding. The optional is dereferenced unchecked, which means that a case with an
      // answer for open needs an id that yields a link.
      EXPECT_EQ(opens[0].args, std::vector<std::string>{*mail::message_link(velk::text::trim(c.id))}) << c.name;
      EXPECT_EQ(opens[0].limit, 5s) << c.name;
    }
    EXPECT_EQ(a.ok(), c.ok) << c.name;
    EXPECT_EQ(a.ok() ? a.value().json.get<std::string>() : a.error(), c.expected) << c.name;
  }
}

}  // namespace
