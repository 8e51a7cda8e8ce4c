/*
 * Checks a note search from the typed query to the ranked answer. The plain tests take the steps
 * one at a time: a query is broken into words, a script answer is parsed into notes, and a note is
 * scored by the words it holds. The fixture tests run the whole command against queued osascript
 * answers, so answers must be queued before the call and the recorded runs read after it. In an
 * answer, 0x1E starts a row and 0x1F splits its fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "personal/notes.h"
#include "personal/notes_scripts.h"
#include "script_scene.h"

using namespace std::chrono_literals;
using script_scene::failed;
using script_scene::said;
using testing_support::repeat;

namespace {

// The breaks are strings of their own because a hex escape in a literal takes in the hex digits
// after it: \x1f directly before false would read on through the f and the a.
const std::string kRowBreak(1, '\x1e');
const std::string kFieldBreak(1, '\x1f');

// The row break comes first, so rows can be added straight after the count: "1" + note_row("n",
// "name", "t") is 1, a row break, then n, name, Notes, 10, false and t. The text is last and may
// itself hold a field break.
std::string note_row(const std::string& id, const std::string& name, const std::string& text,
                     const std::string& folder = "Notes", const std::string& age = "10") {
  return kRowBreak + id + kFieldBreak + name + kFieldBreak + folder + kFieldBreak + age + kFieldBreak + "false" +
         kFieldBreak + text;
}

class Notes : public script_scene::Scene {
 protected:
  std::vector<std::string> args(const std::string& mode, std::vector<std::string> words) {
    std::vector<std::string> a{"-e", std::string(notes::scripts::kSearch), mode};
    a.insert(a.end(), words.begin(), words.end());
    return a;
  }
};

TEST(NotesWords, TheQueryComesDownToItsLongestWords) {
  struct Case {
    std::string query;
    std::vector<std::string> words;
  };
  // At most three words are kept, the longest ones, in query order. In alpha beta gamma delta
  // epsilon the seven letters of epsilon win first, then alpha, gamma and delta tie at five and
  // the earlier two stay. Words of one character and common ones drop out. A repeat is dropped
  // right after its twin, but budget plan budget keeps both.
  const std::vector<Case> cases = {
      {"Dubai trip", {"Dubai", "trip"}},
      {"find my notes about the budget", {"budget"}},
      {"What did the landlord write?", {"landlord"}},
      {"x y", {}},
      {"the notes", {}},
      {"THE Notes NUMBER", {}},
      {"landlord's plan", {"landlord's", "plan"}},
      {"landlord\u2019s plan", {"landlord", "plan"}},
      {"--receipts--", {"receipts"}},
      {"'quoted'", {"quoted"}},
      {"Q3 budget-review", {"Q3", "budget-review"}},
      {"Budget budget plan", {"Budget", "plan"}},
      {"budget plan budget", {"budget", "plan", "budget"}},
      {"alpha beta gamma delta epsilon", {"alpha", "gamma", "epsilon"}},
      {"\u0130stanbul trip", {"\u0130stanbul", "trip"}},
      {"\u00c9t\u00e9 \u00e9t\u00e9 caf\u00e9", {"\u00c9t\u00e9", "\u00e9t\u00e9", "caf\u00e9"}},  // ASCII case only
      {"\U0001F600 \U0001F389", {}},
      {"\u2167 \u00bd\u00bd 42", {"\u00bd\u00bd", "42"}},  // Nl alone is one character; No and Nd
      {"a\tb\ncd", {"cd"}},
      {"\u65e5\u672c\u8a9e", {"\u65e5\u672c\u8a9e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(notes::search_words(c.query), c.words) << c.query;
}

TEST(NotesParse, RowsMakeNotesOrAreSkipped) {
  const std::string text9000 = repeat("\u00e9", 9000);
  // The leading 7 is the script's own count and goes into total as it is. The blank id, the age
  // 12.5, the folder spelled exactly Recently Deleted and the row of four fields are skipped; x-6
  // with five fields is kept with an empty text. The limit of six notes is reached at x-9, so x-10
  // is left out.
  const std::string answer =
      "7" + note_row("x-1", " Plan ", "  body\x1f with 31  ", " Work ") + note_row(" ", "no id", "t") +
      note_row("x-2", "half", "t", "Notes", "12.5") + note_row("x-3", "ahead", "t", "Notes", "-30") +
      note_row("x-4", "gone", "t", "Recently Deleted") + note_row("x-5", "long", text9000, "recently deleted") +
      kRowBreak + "x-6" + kFieldBreak + "five" + kFieldBreak + "" + kFieldBreak + "+3" + kFieldBreak + " true " +
      kRowBreak + "x-7" + kFieldBreak + "four" + kFieldBreak + "f" + kFieldBreak + "3" + note_row("x-8", "a", "") +
      note_row("x-9", "b", "") + note_row("x-10", "seventh", "") + "\r\n\n";
  const auto found = notes::parse(answer);
  EXPECT_EQ(found.total, 7u);
  EXPECT_TRUE(found.words.empty());
  std::vector<std::string> ids;
  for (const auto& n : found.notes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x-1", "x-3", "x-5", "x-6", "x-8", "x-9"}));
  ASSERT_EQ(found.notes.size(), 6u);
  EXPECT_EQ(found.notes[0].name, "Plan");
  EXPECT_EQ(found.notes[0].folder, "Work");
  EXPECT_EQ(found.notes[0].text, "body\x1f with 31");
  EXPECT_EQ(found.notes[1].age, -30);
  // The limit counts characters, not bytes: these 8000 take 16000 bytes in UTF-8.
  EXPECT_EQ(found.notes[2].text, repeat("\u00e9", 8000));
  EXPECT_EQ(found.notes[3].age, 3);
  EXPECT_TRUE(found.notes[3].locked);
  EXPECT_EQ(found.notes[3].text, "");
  EXPECT_FALSE(found.notes[4].locked);

  struct Total {
    std::string answer;
    uint64_t total;
  };
  // A count that is no number, is negative or passes UINT64_MAX becomes 0 and is no error;
  // 18446744073709551616 is one too many.
  for (const auto& t : {Total{"3", 3}, Total{" +3 \n", 3}, Total{"abc", 0}, Total{"-1", 0}, Total{"", 0},
                        Total{"18446744073709551616", 0}, Total{"18446744073709551615", UINT64_MAX}}) {
    const auto f = notes::parse(t.answer);
    EXPECT_EQ(f.total, t.total) << t.answer;
    EXPECT_TRUE(f.notes.empty()) << t.answer;
  }
  EXPECT_EQ(notes::parse("abc" + note_row("n", "name", "t")).notes.size(), 1u);
}

TEST(NotesParse, TextIsCutThenTrimmed) {
  // The cut at 8000 characters leaves 7999 letters and the space, and trimming then takes the
  // space off. In the other order the space would stay at the end.
  const std::string text = repeat("a", 7999) + " " + "tail";
  const auto f = notes::parse("1" + note_row("n", "name", text));
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0].text, repeat("a", 7999));
}

TEST(NotesHeld, CountsWordsInNameAndTextLetterCaseAside) {
  const notes::Note note{"1", "Budget", "", 0, false, "the PLAN for \u0130stanbul"};
  // Each entry of the word list scores by itself: budget from the name, plan from the text and
  // budget once more make 3.
  EXPECT_EQ(notes::held(note, {"budget", "plan", "budget"}), 3u);
  EXPECT_EQ(notes::held(note, {"review"}), 0u);
  EXPECT_EQ(notes::held(note, {"get pl"}), 0u);
  EXPECT_EQ(notes::held(note, {"t the"}), 1u);  // name, a space, then the text
  EXPECT_EQ(notes::held(note, {"\u0130STANBUL"}), 1u);
}

TEST_F(Notes, QueriesThatSayNothingRunNothing) {
  // Blanks at the ends alone do no harm, but a control character inside, more than 200 characters
  // or no word left to search for all give the same refusal before any run.
  const std::vector<std::string> queries = {"",          " \t\n ",     repeat("a", 201),   "a\tb",
                                            "a\nb",      "budget\x7f", "budget\u0085plan", "x y",
                                            "the notes", "\U0001F600"};
  for (const auto& q : queries)
    EXPECT_EQ(error("mac_search_notes", {{"query", q}}), "Say what the note is about.") << q;
  EXPECT_TRUE(error("mac_search_notes", {{"query", 5}}).starts_with("invalid args `query`"));
  EXPECT_TRUE(error("mac_search_notes", tk::Json::object()).starts_with("invalid args `query`"));
  EXPECT_TRUE(rec().calls().empty());
}

TEST_F(Notes, OneRunForAllWordsWhenItFindsAnyOrThereIsOneWord) {
  struct Case {
    std::string query;
    std::vector<std::string> words;
    std::string answer;
    uint64_t total;
  };
  const std::string hostile = "\" & (do shell script \"touch /tmp/x\") & \"\\";
  // The script's count, not the notes left after parsing, decides on a second run: in the last
  // case both rows are dropped as deleted, yet the count of 2 is enough. With one word, any and
  // all ask the same, so a count of 0 ends there too.
  const std::vector<Case> cases = {
      {"\t Dubai trip \n", {"Dubai", "trip"}, "1" + note_row("n1", "Dubai", "trip"), 1},
      {repeat("b", 200), {repeat("b", 200)}, "0", 0},
      {"landlord", {"landlord"}, "0\n", 0},
      {"-e budget", {"budget"}, "0", 0},
      {hostile, {"shell", "script", "touch"}, "2", 2},
      {"all deleted plan",
       {"all", "deleted", "plan"},
       "2" + note_row("a", "plan", "", "Recently Deleted") + note_row("b", "plan", "", "Recently Deleted"),
       2},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said(c.answer)});
    const auto j = answer("mac_search_notes", {{"query", c.query}});
    const auto runs = script_runs();
    ASSERT_EQ(runs.size(), 1u) << c.query;
    EXPECT_EQ(runs[0].args, args("all", c.words)) << c.query;
    EXPECT_EQ(runs[0].limit, 40s) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
    EXPECT_EQ(j["words"], tk::Json(c.words)) << c.query;
  }
}

TEST_F(Notes, AnyWordRunIsRankedByWordsHeld) {
  // B and C hold two words each, A and D one; equal scores keep the order of the answer, hence B,
  // C, A, D. The total is the second run's 9, not the four rows.
  osascript({said("0\n"), said("9" + note_row("A", "Budget", "") + note_row("B", "x", "budget and plan") +
                               note_row("C", "plan", "review") + note_row("D", "review", "") + "\n")});
  const auto j = answer("mac_search_notes", {{"query", "budget plan review"}});
  const auto runs = script_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, args("all", {"budget", "plan", "review"}));
  EXPECT_EQ(runs[1].args, args("any", {"budget", "plan", "review"}));
  EXPECT_EQ(runs[1].limit, 40s);
  EXPECT_EQ(j["total"], 9);
  std::vector<std::string> ids;
  for (const auto& n : j["notes"]) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A", "D"}));
  EXPECT_EQ(j["notes"][0].dump(),
            R"({"id":"B","name":"x","folder":"Notes","age":10,"locked":false,"text":"budget and plan"})");
}

TEST_F(Notes, RepeatedWordCountsTwiceInTheRanking) {
  // B scores 2 because budget is listed twice, so it passes P, which comes first in the answer but
  // scores 1.
  osascript({said("0"), said("2" + note_row("P", "plan", "") + note_row("B", "budget", ""))});
  const auto j = answer("mac_search_notes", {{"query", "budget plan budget"}});
  EXPECT_EQ(script_runs().size(), 2u);
  EXPECT_EQ(j["notes"][0]["id"], "B");
  EXPECT_EQ(j["words"], tk::Json({"budget", "plan", "budget"}));
}

TEST_F(Notes, FailuresOfEitherRun) {
  struct Case {
    const char* name;
    std::vector<velk::Result<actions::Ran>> answers;
    std::string error;
    size_t runs;
  };
  // A failed first run ends the search; it takes a count of 0 to start the second. A denied
  // permission, told by its wording or by -1743, becomes automation:Notes even beside -600. Other
  // error text is trimmed and cut to 200 characters plus an ellipsis.
  const std::vector<Case> cases = {
      {"osascript missing",
       {velk::Err{"could not start /usr/bin/osascript: No such file or directory"}},
       "could not start /usr/bin/osascript: No such file or directory",
       1},
      {"killed at 40 s",
       {velk::Err{"/usr/bin/osascript did not finish within 40s"}},
       "/usr/bin/osascript did not finish within 40s",
       1},
      {"not authorized", {failed("Not authorized to send Apple events to Notes.")}, "automation:Notes", 1},
      {"-1743 and -600", {failed("-600 -1743")}, "automation:Notes", 1},
      {"other", {failed(" " + repeat("n", 300) + " ")}, repeat("n", 200) + "\u2026", 1},
      {"empty error", {failed("")}, "", 1},
      {"second run fails", {said("0"), failed("Notes got an error.")}, "Notes got an error.", 2},
      {"second run late",
       {said("0"), velk::Err{"/usr/bin/osascript did not finish within 40s"}},
       "/usr/bin/osascript did not finish within 40s",
       2},
  };
  for (const auto& c : cases) {
    fresh();
    osascript(c.answers);
    const auto a = call("mac_search_notes", {{"query", "budget plan"}});
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_EQ(script_runs().size(), c.runs) << c.name;
  }
}

}  // namespace
