/*
 * Covers looking up contacts, sending messages and saving notes, each of which runs a script
 * through osascript. The text helpers are tested directly first: labels, handles, contact lines
 * and note HTML. The command tests then check that user text is trimmed, limited and passed as a
 * separate argument after the script, and that a refusal by the system becomes a short
 * "automation:" error naming the app. Refused input must leave the recorder empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "actions/actions.h"
#include "actions_support.h"

using actions_support::ActionsScene;
using actions_support::calls_of;
using actions_support::kOsascript;
using testing_support::repeat;

namespace {

using namespace std::chrono_literals;

// The argument after "-e" and the script of the one recorded run.
std::vector<std::string> values_of(const actions::Recorder& r) {
  const auto calls = r.calls();
  // Returns a marker instead of reading past the arguments; the caller's comparison then fails and
  // prints it.
  if (calls.size() != 1 || calls[0].args.size() < 2) return {"(not one run)"};
  return std::vector<std::string>(calls[0].args.begin() + 2, calls[0].args.end());
}

}  // namespace

TEST(People, LabelsHandlesAndLines) {
  EXPECT_EQ(actions::plain_label(" _$!<Mobile>!$_ "), "Mobile");
  // Nested wrappers are peeled until none is left. White space is trimmed only on the outside, so
  // the spaces within " Home " below survive.
  EXPECT_EQ(actions::plain_label("_$!<_$!<Home>!$_>!$_"), "Home");
  EXPECT_EQ(actions::plain_label("work"), "work");
  EXPECT_EQ(actions::plain_label("_$!< Home >!$_"), " Home ");

  const std::optional<std::string> none;
  // With an "@" the handle needs exactly one and no space, which is why a lone "@" passes. Without
  // one it must look like a phone number in ASCII digits. The longest that passes is 120
  // characters: "@b.com" is 6, so 114 letters fit and 115 do not.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } handles[] = {
      {"555", "555"},
      {"55", none},
      {" +1 (555) 010-999 ", "+1 (555) 010-999"},
      {"555-CALL", none},
      {"\u0665\u0665\u0665", none},
      {"-555 010", none},
      {"a@b.com", "a@b.com"},
      {"a@b@c", none},
      {"a @b.com", none},
      {"@", "@"},
      {repeat("a", 115) + "@b.com", none},
      {repeat("a", 114) + "@b.com", repeat("a", 114) + "@b.com"},
      {"", none},
  };
  for (const auto& c : handles) EXPECT_EQ(actions::valid_handle(c.in), c.out) << c.in;

  using C = actions::Contact;
  // Lines may end in CRLF, an empty or absent label becomes "", and fields after the third are
  // ignored.
  EXPECT_EQ(actions::contacts("Ada\t+1 555\t_$!<Mobile>!$_\r\nAda\t+1 556\t\nAda\tada@x.com\twork\textra\n"),
            (std::vector<C>{{"Ada", "+1 555", "Mobile"}, {"Ada", "+1 556", ""}, {"Ada", "ada@x.com", "work"}}));
  // A line needs both a name and a handle that is not blank, so only the last one here is kept.
  EXPECT_EQ(actions::contacts("no tab\nAda\t \t\n\t555\tx\nBo\t555"), (std::vector<C>{{"Bo", "555", ""}}));
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "P" + std::to_string(i) + "\t" + std::to_string(100 + i) + "\tl\n";
  // The cap of eight counts contacts that were kept, not lines read: the junk line takes no place,
  // so the last one is P7 and not P6.
  const auto eight = actions::contacts("junk\n" + twelve);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().name, "P7");
  EXPECT_TRUE(actions::contacts("only\nbad lines\n").empty());
}

using PeopleCommands = ActionsScene;

TEST_F(PeopleCommands, FindContactPassesTheNameAsAnArgument) {
  rec.answer(kOsascript, ran("Ada Lovelace\t+44 20\t_$!<Home>!$_\n"));
  EXPECT_EQ(outcome("mac_find_contact", {{"name", "  Ada  "}}),
            R"([{"name":"Ada Lovelace","handle":"+44 20","label":"Home"}])");
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].args.size(), 3u);
  EXPECT_EQ(rec.calls()[0].args[0], "-e");
  // Pins the script by its length in bytes, so any edit that changes the length has to update this
  // number too.
  EXPECT_EQ(rec.calls()[0].args[1].size(), 551u);
  // The name travels as its own argument and is not pasted into the script, so quotes in a name
  // cannot change what the script does.
  EXPECT_EQ(values_of(rec), std::vector<std::string>{"Ada"});
  EXPECT_EQ(rec.calls()[0].limit, 20000ms);

  for (const std::string& bad : std::vector<std::string>{"", "  ", "-x", "a\tb", repeat("a", 81)}) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    EXPECT_EQ(outcome("mac_find_contact", {{"name", bad}}), "error: Say whose details to look up.") << bad;
    EXPECT_TRUE(r.calls().empty());
  }
  // These hide the fixture's recorder for the rest of the test. The three answers are used in
  // order: an empty result is an empty list and not an error, a refusal names the app, and other
  // error text is passed on trimmed.
  actions::Recorder r;
  actions::ScopedRunner guard(r);
  r.answer(kOsascript, ran(""));
  r.answer(kOsascript, ran("", false, "Not authorized to send Apple events to Contacts."));
  r.answer(kOsascript, ran("", false, " other "));
  EXPECT_EQ(outcome("mac_find_contact", {{"name", repeat("a", 80)}}), "[]");
  EXPECT_EQ(outcome("mac_find_contact", {{"name", "x"}}), "error: automation:Contacts");
  EXPECT_EQ(outcome("mac_find_contact", {{"name", "x"}}), "error: other");
}

TEST_F(PeopleCommands, SendMessageChecksHandleThenText) {
  // Empty values mark a row that must be refused without a run.
  struct Case {
    std::string to, text;
    std::string outcome;
    std::vector<std::string> values;
  };
  // The handle is checked before the text, so "55" with blank text gets the handle error. The text
  // limit is 4000 characters, not bytes: 4000 two-byte letters pass and 4001 plain ones do not.
  const std::vector<Case> cases = {
      {" +1 (555) 010-999 ", "  hi  ", "\"Sent to +1 (555) 010-999.\"", {"+1 (555) 010-999", "hi"}},
      {"a@b.com", repeat("\u00E9", 4000), "\"Sent to a@b.com.\"", {"a@b.com", repeat("\u00E9", 4000)}},
      {"a@b.com", repeat("x", 4001), "error: There is nothing to send.", {}},
      {"a@b.com", "   ", "error: There is nothing to send.", {}},
      {"55", "   ", "error: Messages needs a phone number or an email address.", {}},
      {"a@b@c", "hi", "error: Messages needs a phone number or an email address.", {}},
  };
  for (const auto& c : cases) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    r.answer(kOsascript, ran("sent"));
    EXPECT_EQ(outcome("mac_send_message", {{"to", c.to}, {"text", c.text}}), c.outcome) << c.to;
    if (c.values.empty()) {
      EXPECT_TRUE(r.calls().empty());
    } else {
      EXPECT_EQ(values_of(r), c.values);
      EXPECT_EQ(r.calls()[0].args[1].size(), 418u);
    }
  }
  // The error number alone is enough to be recognised as a refusal, without the words "Not
  // authorized".
  rec.answer(kOsascript, ran("", false, "execution error: (-1743)"));
  EXPECT_EQ(outcome("mac_send_message", {{"to", "555"}, {"text", "x"}}), "error: automation:Messages");
}

TEST(Notes, HtmlOfTitleAndLines) {
  const std::string h = "<div><h1>T</h1></div>";
  // Each line becomes a div, and a blank one holds a br so that it keeps its height. A final
  // newline ends the last line and adds no other, so "\n" gives one blank line and "" gives none.
  // A carriage return is dropped only before a newline. An ampersand is escaped even when it
  // already begins an entity, and the single quote is left alone.
  const struct {
    std::string body, html;
  } cases[] = {
      {"a\n\nb", h + "<div>a</div><div><br></div><div>b</div>"},
      {"a\r\n\r\nb\r\n", h + "<div>a</div><div><br></div><div>b</div>"},
      {"\n", h + "<div><br></div>"},
      {"", h},
      {"   \n  indented", h + "<div><br></div><div>  indented</div>"},
      {"a\rb\n", h + "<div>a\rb</div>"},
      {"tail\r", h + "<div>tail\r</div>"},
      {"&amp; <b>\"'", h + "<div>&amp;amp; &lt;b&gt;&quot;'</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::note_html(" T ", c.body), c.html) << c.body;
  EXPECT_EQ(actions::note_html("Fish & Chips <2>", ""), "<div><h1>Fish &amp; Chips &lt;2&gt;</h1></div>");
}

TEST_F(PeopleCommands, NewNoteSendsTheHtmlAsAnArgument) {
  rec.answer(kOsascript, ran("ok"));
  // The reply shows the trimmed title as typed; only the argument sent to the script is escaped.
  EXPECT_EQ(outcome("mac_new_note", {{"title", "  Fish & Chips  "}, {"body", "a"}}),
            "\"Saved \u201CFish & Chips\u201D in Notes.\"");
  EXPECT_EQ(values_of(rec), std::vector<std::string>{"<div><h1>Fish &amp; Chips</h1></div><div>a</div>"});
  EXPECT_EQ(rec.calls()[0].args[1].size(), 191u);

  const std::string refused = "error: A note needs a short title and at most a few pages.";
  // The title may have 200 characters and the body 20000. The body is measured as given, so 19999
  // letters and a newline fit, while 20000 letters and one trailing space or newline do not.
  const struct {
    std::string title, body;
    bool ok;
  } limits[] = {
      {repeat("t", 200), repeat("b", 20000), true},
      {repeat("t", 201), "", false},
      {"   ", "", false},
      {"t", repeat("b", 19999) + "\n", true},
      {"t", repeat("b", 20000) + " ", false},
      {"t", repeat("b", 20000) + "\n", false},
  };
  for (const auto& c : limits) {
    actions::Recorder r;
    actions::ScopedRunner guard(r);
    r.answer(kOsascript, ran("ok"));
    const auto got = outcome("mac_new_note", {{"title", c.title}, {"body", c.body}});
    // True when the refusal text appears exactly for the rows marked as not ok.
    EXPECT_EQ(got == refused, !c.ok) << c.title.size() << " " << c.body.size();
    EXPECT_EQ(r.calls().size(), c.ok ? 1u : 0u);
  }
  actions::Recorder r;
  actions::ScopedRunner guard(r);
  r.answer(kOsascript, ran("", false, "Not authorized"));
  EXPECT_EQ(outcome("mac_new_note", {{"title", "t"}, {"body", ""}}), "error: automation:Notes");
}
