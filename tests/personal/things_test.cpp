/*
 * Checks the Things commands from payload to script arguments and from script output to result,
 * with queued answers in place of osascript and a clock that the tests move. A payload is checked
 * first, then whether the app is installed, and only then does a script run. The parser tests skip
 * the commands and pass in the moment to count from. Times travel as seconds relative to now, so
 * an expected due moment is kNow plus an offset, on a whole minute. Answers have to be queued
 * before the call, and fresh() starts the record of runs over between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "personal/things.h"
#include "personal/things_scripts.h"
#include "platform/linux/stand_in/installed_apps.h"
#include "platform/linux/stand_in/running_apps.h"
#include "script_scene.h"
#include "util/clock.h"

using namespace std::chrono_literals;
using script_scene::failed;
using script_scene::said;
using testing_support::repeat;

namespace {

const std::string kRec(1, '\x1e');
const std::string kFld(1, '\x1f');
// A whole minute, in milliseconds since 1970.
constexpr double kNow = 1'700'000'040'000;

// The six fields in the order the scripts send them. The script for completed to-dos puts the
// completion moment in the start field, which is why the done tests pass it there and leave the
// deadline empty.
std::string todo(const std::string& list, const std::string& id, const std::string& title,
                 const std::string& deadline = "", const std::string& start = "", const std::string& notes = "") {
  return list + kFld + id + kFld + title + kFld + deadline + kFld + start + kFld + notes;
}
// An open to-dos answer: projects, areas, then the records.
std::string open_answer(const std::string& projects, const std::string& areas, const std::vector<std::string>& rows) {
  std::string out = projects + kRec + areas;
  for (const auto& r : rows) out += kRec + r;
  return out + "\n";
}

class Things : public script_scene::Scene {
 protected:
  // The scene is set up first, since the clock of its app is replaced here. The new clock moves
  // only when a test advances it, so due moments can be compared exactly.
  void SetUp() override {
    Scene::SetUp();
    clock = std::make_shared<velk::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(kNow))));
    shell.app->set_clock(clock);
    platform::stand_in::install_app("com.culturedcode.ThingsMac", "file:///Applications/Things3.app/");
  }
  std::vector<std::string> args(std::string_view script, std::vector<std::string> values) {
    std::vector<std::string> a{"-e", std::string(script)};
    a.insert(a.end(), values.begin(), values.end());
    return a;
  }
  std::shared_ptr<velk::ManualClock> clock;
};

// ---- installed, and what a missing Things runs ----

TEST_F(Things, InstalledAsksTheWorkspaceNotTheRunningApps) {
  EXPECT_EQ(answer("mac_things_installed"), true);
  platform::stand_in::uninstall_app("com.culturedcode.ThingsMac");
  // A running app with the same bundle id must not count as an installed one.
  platform::stand_in::set_workspace({{.pid = 90, .bundle_id = "com.culturedcode.ThingsMac", .name = "Things"}});
  EXPECT_EQ(answer("mac_things_installed"), false);
  EXPECT_FALSE(things::installed());
}

TEST_F(Things, WithoutThingsNothingRunsAndRefusedChecksComeFirst) {
  platform::stand_in::reset_installed_apps();
  osascript({said("x")});
  struct Case {
    const char* command;
    tk::Json payload;
    std::string error;
  };
  const std::string missing = "Things is not on this Mac.";
  // The last four payloads are wrong as well and report that, so the payload is checked before the
  // app. In a move the id comes before the day: -a with month 13 is refused for its id.
  const std::vector<Case> cases = {
      {"mac_things_todos", tk::Json::object(), missing},
      {"mac_things_todos", {{"list", "Today"}}, missing},
      {"mac_things_done", {{"from", 0}, {"to", kNow}}, missing},
      {"mac_things_add", {{"title", "Milk"}}, missing},
      {"mac_things_move", {{"id", "a1"}, {"year", 2026}, {"month", 2}, {"day", 3}}, missing},
      {"mac_things_complete", {{"id", "a1"}}, missing},
      {"mac_things_add", {{"title", " "}}, "A to-do needs a short title."},
      {"mac_things_move", {{"id", "-a"}, {"year", 2026}, {"month", 13}, {"day", 3}}, "That is not a Things to-do."},
      {"mac_things_move", {{"id", "a"}, {"year", 2026}, {"month", 13}, {"day", 3}}, "That day can't be read."},
      {"mac_things_complete", {{"id", ""}}, "That is not a Things to-do."},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.payload), c.error) << c.command << " " << c.payload;
  EXPECT_TRUE(rec().calls().empty());
  EXPECT_EQ(answer("mac_things_installed"), false);
}

TEST_F(Things, ScriptFailuresBecomeThingsAnswers) {
  struct Case {
    velk::Result<actions::Ran> ran;
    std::string error;
  };
  // The codes -1728 and -1719 are looked for before the permission, so the text with both reads as
  // a to-do that is gone. -600 gets no sentence of its own: its five characters with the space and
  // 195 more make the 200 that are kept.
  const std::vector<Case> cases = {
      {velk::Err{"could not start /usr/bin/osascript: No such file or directory"},
       "could not start /usr/bin/osascript: No such file or directory"},
      {velk::Err{"/usr/bin/osascript did not finish within 60s"}, "/usr/bin/osascript did not finish within 60s"},
      {failed("Can't get to do id \"x\". (-1728) Not authorized"), "That to-do is not in Things any more."},
      {failed("Invalid index. (-1719)"), "That to-do is not in Things any more."},
      {failed("-1743"), "automation:Things"},
      {failed("Not authorized to send Apple events to Things3."), "automation:Things"},
      {failed("-600 " + repeat("t", 300)), "-600 " + repeat("t", 195) + "\u2026"},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({c.ran});
    EXPECT_EQ(error("mac_things_complete", {{"id", "a1"}}), c.error);
    EXPECT_EQ(error("mac_things_todos"), c.error);
    EXPECT_EQ(script_runs().size(), 2u);
  }
}

// ---- the open to-dos ----

TEST_F(Things, OpenToDosOfTheDefaultListsInOneRun) {
  // Names are trimmed, and blanks, repeats and names of built-in lists are left out, which leaves
  // Home and Work after the five built-in ones. t1 occurs twice and its first row stays, although
  // the second is due earlier. Without a deadline the start gives the due moment.
  const std::string first =
      open_answer("Home" + kFld + " Today " + kFld + kFld + "Home", "Work",
                  {todo("Today", "t1", "Later", "", "7200"), todo("Today", "t2", "Sooner", "60", "", "\n note \n"),
                   todo("Inbox", "t3", "Undated"), todo("Anytime", "t1", "Again", "1")});
  for (const auto& payload : {tk::Json::object(), tk::Json{{"list", nullptr}}, tk::Json{{"list", " \t\n"}}}) {
    fresh();
    osascript({said(first)});
    const auto j = answer("mac_things_todos", payload);
    const auto runs = script_runs();
    ASSERT_EQ(runs.size(), 1u) << payload;
    // 60 is the limit the script gets for each list; parsing cuts the joined to-dos to 60 once
    // more.
    EXPECT_EQ(runs[0].args, args(things::scripts::kOpen, {"all", "", "60"}));
    EXPECT_EQ(runs[0].limit, 60s);
    EXPECT_EQ(j["lists"], tk::Json({"Inbox", "Today", "Upcoming", "Anytime", "Someday", "Home", "Work"}));
    const auto due = [](double seconds) { return kNow + seconds * 1000; };
    EXPECT_EQ(j["items"].dump(), tk::Json::array({
                                                     {{"id", "t2"},
                                                      {"title", "Sooner"},
                                                      {"list", "Today"},
                                                      {"due", due(60)},
                                                      {"dueHasTime", false},
                                                      {"notes", "note"}},
                                                     {{"id", "t1"},
                                                      {"title", "Later"},
                                                      {"list", "Today"},
                                                      {"due", due(7200)},
                                                      {"dueHasTime", false},
                                                      {"notes", nullptr}},
                                                     {{"id", "t3"},
                                                      {"title", "Undated"},
                                                      {"list", "Inbox"},
                                                      {"due", nullptr},
                                                      {"dueHasTime", false},
                                                      {"notes", nullptr}},
                                                 })
                                     .dump());
  }
}

TEST_F(Things, ANamedListIsReadInASecondRunByItsWholeName) {
  // Today is also a project, and Plans is both a project and an area, so the cases show the order
  // of choice: built-in list, project, area. The first run is needed for the names; the to-dos
  // come from the second alone.
  const std::string first = open_answer("Today" + kFld + "Garden" + kFld + "Plans", "Plans" + kFld + "Work",
                                        {todo("Today", "f1", "From the first run")});
  const std::string second = open_answer("", "", {todo("x", "s1", "From the second run")});
  struct Case {
    std::string list;
    std::vector<std::string> values;  // empty: no list of that name
  };
  const std::vector<Case> cases = {
      {"today ", {"list", "Today", "60"}},
      {"TODAY", {"list", "Today", "60"}},
      {"someday", {"list", "Someday", "60"}},
      {"garden", {"project", "Garden", "60"}},
      {" PLANS\n", {"project", "Plans", "60"}},
      {"work", {"area", "Work", "60"}},
      {"Gard", {}},
      {" Nowhere  ", {}},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said(first), said(second)});
    const auto a = call("mac_things_todos", {{"list", c.list}});
    const auto runs = script_runs();
    // Without a match there is no second run, and the error quotes the name trimmed but in the
    // letter case it was typed in.
    if (c.values.empty()) {
      ASSERT_FALSE(a.ok()) << c.list;
      EXPECT_EQ(a.error(), "Things has no list called \u201c" + std::string(velk::text::trim(c.list)) + "\u201d.");
      EXPECT_EQ(runs.size(), 1u) << c.list;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.list << ": " << a.error();
    ASSERT_EQ(runs.size(), 2u) << c.list;
    EXPECT_EQ(runs[1].args, args(things::scripts::kOpen, c.values)) << c.list;
    const auto& j = a.value().json;
    EXPECT_EQ(j["lists"], tk::Json({"Inbox", "Today", "Upcoming", "Anytime", "Someday", "Garden", "Plans", "Work"}));
    ASSERT_EQ(j["items"].size(), 1u) << c.list;
    EXPECT_EQ(j["items"][0]["id"], "s1") << c.list;
  }
}

TEST_F(Things, BothAnswersAreReadAtTheMomentTheFirstRunEnded) {
  // Each run takes ten minutes of the clock; the due times count from the
  // first run's end.
  rec().answer(actions::programs::osascript(), said(open_answer("P", "", {todo("Today", "a", "A", "0")})));
  rec().answer(actions::programs::osascript(), said(open_answer("", "", {todo("P", "b", "B", "0")})));
  actions::Recorder& r = rec();
  guard.reset();
  // The new runner passes each run on to the recorder, so queued answers and recorded calls still
  // work, and moves the clock only once the run has its answer.
  guard.emplace(actions::Runner(
      [&](const std::string& program, const std::vector<std::string>& a, std::chrono::milliseconds limit) {
        auto answer = r(program, a, limit);
        clock->advance(10min);
        return answer;
      }));
  const auto j = answer("mac_things_todos", {{"list", "p"}});
  // The first run ends 600,000 ms after kNow and the second 1,200,000 ms after it; the offset 0 in
  // the second answer still counts from the first.
  EXPECT_EQ(j["items"][0]["due"], kNow + 600'000);
}

TEST(ThingsParse, OpenAnswers) {
  // An answer needs at least the break between the two name records. Without it there is no result
  // at all, which is not the same as a result with no to-dos.
  EXPECT_FALSE(things::parse_open("", kNow));
  EXPECT_FALSE(things::parse_open("Home\x1fWork\n", kNow));
  const auto bare = things::parse_open(kRec + "\r\n", kNow);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->lists, (std::vector<std::string>{"Inbox", "Today", "Upcoming", "Anytime", "Someday"}));
  EXPECT_TRUE(bare->items.empty());

  // An empty title ends the reading; later records are not read.
  const auto stopped = things::parse_open(
      open_answer("", "", {todo("L", "a", "A"), todo("L", "b", " \r\n "), todo("L", "c", "C")}), kNow);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->items.size(), 1u);
  const auto short_record = things::parse_open(open_answer("", "", {todo("L", "a", "A"), "L" + kFld + "b"}), kNow);
  ASSERT_TRUE(short_record);
  EXPECT_EQ(short_record->items.size(), 1u);

  // 75 to-dos: the 60 earliest due, dated first, ties in reading order.
  std::vector<std::string> rows;
  // Every third to-do is undated, 25 in all, which leaves 50 dated. The due times fall as i rises,
  // so the sort has work to do, and the whole-number division makes ties: id1 and id2 both get 39
  // * 60 seconds.
  for (int i = 0; i < 75; ++i)
    rows.push_back(todo("L", "id" + std::to_string(i), "T", i % 3 == 0 ? "" : std::to_string((80 - i) / 2 * 60)));
  const auto many = things::parse_open(open_answer("", "", rows), kNow);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->items.size(), 60u);
  for (size_t i = 1; i < 50; ++i) {
    const auto &a = many->items[i - 1], &b = many->items[i];
    ASSERT_TRUE(a.due && b.due) << i;
    ASSERT_TRUE(*a.due < *b.due || (*a.due == *b.due && std::stoi(a.id.substr(2)) < std::stoi(b.id.substr(2)))) << i;
  }
  // The 50 dated to-dos fill the places before this one, so the undated start at index 50 and only
  // ten of the 25 fit.
  EXPECT_FALSE(many->items[50].due);
  EXPECT_EQ(many->items[50].id, "id0");
}

TEST(ThingsParse, Rows) {
  // Five fields are enough; the notes may be missing. The carriage return and the line feed each
  // turn into a space, so the title has two.
  const auto five = things::parse_row("L" + kFld + " i " + kFld + "a\r\nb" + kFld + kFld, kNow);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->id, "i");
  EXPECT_EQ(five->title, "a  b");
  EXPECT_FALSE(five->notes);
  EXPECT_FALSE(five->due);
  // The notes take all that is left, field breaks and line breaks included. The space after three
  // stays because more text follows it. An empty list name becomes no list.
  const auto seven = things::parse_row(todo("", "i", "t", "", "", "one\x1ftwo\n\nthree ") + kFld + "x", kNow);
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->list);
  EXPECT_EQ(seven->notes, "one\x1ftwo\n\nthree \x1fx");
  // Both limits are 300 characters, not bytes. The notes are trimmed before the cut: cutting first
  // would count the leading space among the 300 and leave 299 letters.
  const auto cut = things::parse_row(todo("L", "i", repeat("\u00e9", 301), "", "", " " + repeat("n", 301)), kNow);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->title, repeat("\u00e9", 300));
  EXPECT_EQ(cut->notes, repeat("n", 300));
  EXPECT_FALSE(things::parse_row(todo("L", " ", "t"), kNow));
  EXPECT_FALSE(things::parse_row("L" + kFld + "i" + kFld + "t" + kFld, kNow));
}

TEST(ThingsParse, MomentsOnAWholeMinuteAndWithinEveryDate) {
  struct Case {
    std::string field;
    std::optional<double> due;
  };
  // The moment is now plus the seconds, rounded to the nearest minute with halves going up: 30
  // gives the next minute, -30 gives now and -31 the minute before. The bound of 8.64e15 ms
  // applies to the sum, so 8.64e12 is past it while -8.64e12 is within, as now is added. 1e-400
  // counts as 0, but 1e400 has no moment.
  const std::vector<Case> cases = {
      {"259200", kNow + 259'200'000},
      {"29.9", kNow},
      {"-30", kNow},
      {"30", kNow + 60'000},
      {"-31", kNow - 60'000},
      {" +5 ", kNow},
      {"6.3072E+8", kNow + 630'720'000'000},
      {".5e2", kNow + 60'000},
      {"1e-400", kNow},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e13", std::nullopt},  // beyond ±8.64e15 ms
      {"8.6e12", std::round((kNow + 8.6e15) / 60000) * 60000},
      {"8.64e12", std::nullopt},
      {"-8.64e12", std::round((kNow - 8.64e15) / 60000) * 60000},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"1.", kNow},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = things::moment(c.field, kNow);
    EXPECT_EQ(m, c.due) << c.field;
    if (m) {
      EXPECT_EQ(std::fmod(*m, 60000), 0) << c.field;
    }
  }
  // A deadline that reads as no date gives way to the start.
  const auto row = things::parse_row(todo("L", "i", "t", "1e400", "120"), kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->due, kNow + 120'000);
  // Two unreadable dates leave the to-do without a due moment but do not drop it.
  const auto none = things::parse_row(todo("L", "i", "t", "inf", "nan"), kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->due);
}

TEST(ThingsParse, ListsAreChosenByWholeNameBuiltInsFirst) {
  // At this step only blank names are dropped: a project called Today stays, and so do both Plans
  // and plans. The third record is a to-do and is not read for names.
  const std::vector<things::NamedList> lists = {
      {"Today", "project"}, {"Plans", "project"}, {"plans", "area"}, {"\u0130stanbul", "area"}};
  EXPECT_EQ(things::named_lists("Today\x1f Plans \x1f\x1e plans\x1f\u0130stanbul\x1etodo"), lists);
  using C = things::ListChoice;
  EXPECT_EQ(things::which_list(" today ", lists), (C{"list", "Today"}));
  EXPECT_EQ(things::which_list("PLANS", lists), (C{"project", "Plans"}));
  // Letter case is compared beyond ASCII: the lower case of U+0130 is an i followed by U+0307, as
  // typed here. The choice has the name as the list spells it, since the script looks it up by
  // that name.
  EXPECT_EQ(things::which_list("i\u0307stanbul", lists), (C{"area", "\u0130stanbul"}));
  EXPECT_FALSE(things::which_list("plan", lists));
  EXPECT_FALSE(things::which_list(" ", lists));
}

// ---- the completed to-dos ----

TEST_F(Things, DoneLooksBackWithinAMinuteAndAWeek) {
  struct Case {
    double from;
    std::string seconds;
  };
  // The look-back is now minus from in seconds, rounded to the nearest (90.5 gives 91, 90.499
  // gives 90) and held between 60 and 604800, a week. The two extreme values have to be bounded
  // before they become an integer, since converting a double that is out of range is undefined.
  const std::vector<Case> cases = {
      {kNow + 3'600'000, "60"},
      {kNow, "60"},
      {kNow - 90'500, "91"},
      {kNow - 90'499, "90"},
      {kNow - 30.0 * 86'400'000, "604800"},
      {-1.7e308, "604800"},
      {1.7e308, "60"},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said("")});
    // Empty output means nothing was done and gives an empty array, whereas an open answer that is
    // empty counts as no result.
    EXPECT_EQ(answer("mac_things_done", {{"from", c.from}, {"to", kNow}}), tk::Json::array()) << c.from;
    const auto runs = script_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, args(things::scripts::kDone, {c.seconds})) << c.from;
    EXPECT_EQ(runs[0].limit, 60s);
  }
}

TEST_F(Things, DoneKeepsTheWindowAndTheFirstOfEachId) {
  // The window runs from 3600 to 600 seconds ago, with a minute of slack at each end: -3660 is in
  // and -3720 out, -570 is in and -420 out.
  const double from = kNow - 3'600'000, to = kNow - 600'000;
  const auto at = [](double ms) { return std::to_string(static_cast<int64_t>((ms - kNow) / 1000)); };
  // The record without id and title is passed over and the ones after it are still read, unlike in
  // an open answer, where an empty title ends the reading. The second row of a is dropped by its
  // id. The result keeps the order of the answer, so f stays last although c was done later.
  osascript({said(todo("Logbook", "a", "At from less a minute", "", at(from - 60'000)) + kRec +
                  todo("Logbook", "b", "Before", "", at(from - 120'000)) + kRec +
                  todo("Logbook", "c", "30 s after to", "", at(to + 30'000)) + kRec +
                  todo("Logbook", "d", "3 min after to", "", at(to + 180'000)) + kRec + todo("Logbook", "", "") + kRec +
                  todo("Today", "a", "Again", "", at(from)) + kRec +
                  todo("Today", "e", "Unreadable date is now", "", "1e400") + kRec +
                  todo("Today", "f", "Earliest", "", at(from)) + "\n")});
  // `to` ten minutes ago: a to-do that counts as done now lies outside.
  auto j = answer("mac_things_done", {{"from", from}, {"to", to}});
  std::vector<std::string> ids;
  for (const auto& t : j) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "f"}));
  EXPECT_EQ(j[0]["title"], "At from less a minute");
  EXPECT_EQ(j[0]["list"], "Logbook");

  fresh();
  osascript({said(todo("Today", "e", "Unreadable date is now", "", "1e400"))});
  // With to at now the same record falls inside the window. Its due stays null, so now stands in
  // for the window check only.
  j = answer("mac_things_done", {{"from", from}, {"to", kNow}});
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["due"], nullptr);
}

TEST_F(Things, DoneTakesNowBeforeItsRun) {
  // The run takes ten minutes of the clock; the look-back, the reading and
  // the window all go by the moment before it.
  rec().answer(actions::programs::osascript(), said(todo("Logbook", "a", "Just now", "", "0")));
  actions::Recorder& r = rec();
  guard.reset();
  guard.emplace(actions::Runner(
      [&](const std::string& program, const std::vector<std::string>& a, std::chrono::milliseconds limit) {
        auto answer = r(program, a, limit);
        clock->advance(10min);
        return answer;
      }));
  // Had now been read after the run, the offset 0 would give kNow + 600,000, well past to, and the
  // to-do would be missing.
  const auto j = answer("mac_things_done", {{"from", kNow - 120'000}, {"to", kNow}});
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["due"], kNow);
  EXPECT_EQ(r.calls()[0].args, args(things::scripts::kDone, {"120"}));
}

// ---- changes ----

TEST_F(Things, AddChecksAndHandsOnTheDay) {
  struct Case {
    const char* name;
    tk::Json payload;
    std::vector<std::string> values;  // empty: refused
  };
  const std::string t300 = repeat("\u00e9", 300);
  // Exactly 4000 characters. The line break and the tab at the end reach the script, so notes are
  // neither trimmed nor refused for control characters the way a title is.
  const std::string n4000 = repeat("n", 3998) + "\n\t";
  // A title, notes or list that breaks its rule refuses the whole to-do. A day is all or nothing
  // and does not refuse it: a missing part or one out of range sends 0, 0, 0, which the script
  // takes as no day. Only ranges are checked, so 30 February goes through.
  const std::vector<Case> cases = {
      {"plain", {{"title", " Milk \n"}}, {"0", "0", "0", "Milk", "", ""}},
      {"spaces", {{"title", "  "}}, {}},
      {"301", {{"title", t300 + "x"}}, {}},
      {"300", {{"title", t300}}, {"0", "0", "0", t300, "", ""}},
      {"tab inside", {{"title", "a\tb"}}, {}},
      {"C1 control", {{"title", "a\u0085b"}}, {}},
      {"notes 4000", {{"title", "t"}, {"notes", n4000}}, {"0", "0", "0", "t", n4000, ""}},
      {"notes 4001", {{"title", "t"}, {"notes", n4000 + "x"}}, {}},
      {"list", {{"title", "t"}, {"list", " Today "}}, {"0", "0", "0", "t", "", "Today"}},
      {"list 201", {{"title", "t"}, {"list", repeat("l", 201)}}, {}},
      {"list control", {{"title", "t"}, {"list", "a\x01"}}, {}},
      {"day", {{"title", "t"}, {"year", 2026}, {"month", 2}, {"day", 30}}, {"2026", "2", "30", "t", "", ""}},
      {"no month", {{"title", "t"}, {"year", 2026}, {"day", 3}}, {"0", "0", "0", "t", "", ""}},
      {"year 1999", {{"title", "t"}, {"year", 1999}, {"month", 2}, {"day", 3}}, {"0", "0", "0", "t", "", ""}},
      {"smallest year", {{"title", "t"}, {"year", INT32_MIN}, {"month", 2}, {"day", 3}}, {"0", "0", "0", "t", "", ""}},
      {"month 2^32-1",
       {{"title", "t"}, {"year", 2026}, {"month", UINT32_MAX}, {"day", 3}},
       {"0", "0", "0", "t", "", ""}},
      {"day 0", {{"title", "t"}, {"year", 2026}, {"month", 2}, {"day", 0}}, {"0", "0", "0", "t", "", ""}},
      {"hostile",
       {{"title", "\" & (do shell script \"id\") & \""}, {"notes", "-e"}, {"list", "\\"}},
       {"0", "0", "0", "\" & (do shell script \"id\") & \"", "-e", "\\"}},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said("Inbox\n")});
    const auto a = call("mac_things_add", c.payload);
    const auto runs = script_runs();
    if (c.values.empty()) {
      EXPECT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.ok() ? "" : a.error(), "A to-do needs a short title.") << c.name;
      EXPECT_TRUE(runs.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].args, args(things::scripts::kAdd, c.values)) << c.name;
    EXPECT_EQ(runs[0].limit, 60s) << c.name;
  }
  // A negative month fails while the arguments are read, whereas 2^32-1 in the table gets past
  // that and is turned down by the range check.
  EXPECT_TRUE(error("mac_things_add", {{"title", "t"}, {"month", -1}}).starts_with("invalid args `month`"));
}

TEST_F(Things, InvalidUtf8IsOneArgumentLikeAnyText) {
  osascript({said("Inbox")});
  // The command is called directly, as JSON text has to be UTF-8. It takes the list before the
  // notes while the script takes the notes first, so \xfe and \xc3 change places in the arguments.
  // The literal is split because b is a hex digit and would join the escape.
  ASSERT_TRUE(things::mac_things_add("a\xff"
                                     "b",
                                     std::string("\xc3"), std::string("\xfe"), 2026, 1, 2)
                  .ok());
  const auto runs = script_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, args(things::scripts::kAdd, {"2026", "1", "2",
                                                       "a\xff"
                                                       "b",
                                                       "\xfe", "\xc3"}));
}

TEST_F(Things, AddSaysWhereTheToDoWent) {
  // The sentence goes by the trimmed output of the script, which names the place the to-do ended
  // up in; empty output counts as the Inbox.
  for (const auto& [out, sentence] :
       std::vector<std::pair<std::string, std::string>>{{"Inbox\n", "Added to the Things Inbox."},
                                                        {"", "Added to the Things Inbox."},
                                                        {" Today \r\n", "Added to Today in Things."},
                                                        {"Garden", "Added to Garden in Things."}}) {
    fresh();
    osascript({said(out)});
    EXPECT_EQ(answer("mac_things_add", {{"title", "t"}}), sentence) << out;
  }
}

TEST_F(Things, MoveAndCompleteCheckTheIdFirst) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The id reaches the script trimmed, but a line break is refused even at the end, where trimming
  // would remove it. A leading hyphen is refused also behind a space, and 200 characters is the
  // limit.
  const std::vector<Case> cases = {
      {" a-1 ", true},  {"-x", false},          {" -x", false},           {"", false},
      {" \t", false},   {"a\n", false},         {repeat("i", 200), true}, {repeat("i", 201), false},
      {"a\x7f", false}, {"\u00e9\u00e9", true},
  };
  for (const auto& c : cases) {
    fresh();
    osascript({said("Milk\n")});
    const std::string trimmed(velk::text::trim(c.id));
    const auto moved = call("mac_things_move", {{"id", c.id}, {"year", 2026}, {"month", 2}, {"day", 30}});
    const auto ticked = call("mac_things_complete", {{"id", c.id}});
    if (!c.valid) {
      EXPECT_EQ(moved.ok() ? "" : moved.error(), "That is not a Things to-do.") << c.id;
      EXPECT_EQ(ticked.ok() ? "" : ticked.error(), "That is not a Things to-do.") << c.id;
      EXPECT_TRUE(rec().calls().empty()) << c.id;
      continue;
    }
    ASSERT_TRUE(moved.ok() && ticked.ok()) << c.id;
    EXPECT_EQ(moved.value().json, "Moved Milk in Things.");
    EXPECT_EQ(ticked.value().json, "Ticked off Milk in Things.");
    const auto runs = script_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].args, args(things::scripts::kMove, {trimmed, "2026", "2", "30"}));
    EXPECT_EQ(runs[1].args, args(things::scripts::kComplete, {trimmed}));
  }
}

TEST_F(Things, MoveRefusesADayThatCannotBeRead) {
  struct Day {
    int64_t year, month, day;
  };
  // These lie just outside the bounds, which are years 2000 to 2100, months 1 to 12 and days 1 to
  // 31, or at the extremes of the integer types. Adding a to-do goes on without such a day, but a
  // move has nothing left to do and refuses.
  for (const auto& d : {Day{1999, 1, 1}, Day{2101, 1, 1}, Day{2026, 0, 1}, Day{2026, 13, 1}, Day{2026, 1, 0},
                        Day{2026, 1, 32}, Day{INT32_MIN, 1, 1}, Day{2026, UINT32_MAX, 1}}) {
    EXPECT_EQ(error("mac_things_move", {{"id", "a"}, {"year", d.year}, {"month", d.month}, {"day", d.day}}),
              "That day can't be read.")
        << d.year << "-" << d.month << "-" << d.day;
  }
  EXPECT_TRUE(rec().calls().empty());
  osascript({said("x")});
  // The bounds themselves pass, and so does 31 February, since the length of the month is not
  // looked at.
  for (const auto& d : {Day{2000, 1, 1}, Day{2100, 12, 31}, Day{2026, 2, 31}})
    EXPECT_TRUE(call("mac_things_move", {{"id", "a"}, {"year", d.year}, {"month", d.month}, {"day", d.day}}).ok());
}

}  // namespace
