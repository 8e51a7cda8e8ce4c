/*
 * Tests reading the calendar: a span of time goes in, and up to forty events come out as JSON in
 * the order of their starts. The range is checked first, then access is settled, with a prompt if
 * it is undecided, and only then is the store read and each event's text, calendar and attendees
 * prepared for the page. Prompts that nobody answers are played through on a clock the tests
 * advance, so ninety seconds pass at once. Prompt counts are compared throughout, because asking
 * once too often is a fault even when the answer is right.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "personal/calendar.h"
#include "store_support.h"
#include "support.h"

namespace {

using store_support::es::Access;
using store_support::es::Entity;
using store_support::es::Reply;
using testing_support::repeat;
using tk::Json;
namespace es = store_support::es;
namespace pes = platform::event_store;

using store_support::kDay;
using store_support::kT0;
using store_support::occurrence;

Json span(double from, double to) { return Json{{"from", from}, {"to", to}}; }

// SetUp leaves the access alone, so a test that wants to read events calls full() or picks another
// status. After es::reset the calendar in work is gone, and a new one has to be added.
class Calendar : public store_support::StoreScene {
 protected:
  void SetUp() override {
    StoreScene::SetUp();
    work = es::add_calendar("Work");
  }
  void full() { es::set_access(Entity::events, Access::full); }
  // The default span reaches a day to either side of kT0, where most tests put their events, and
  // stays well under the month that is allowed.
  Json events(double from = kT0 - kDay, double to = kT0 + kDay) {
    return answer("mac_calendar_events", span(from, to));
  }
  uint64_t work = 0;
};

// Access is denied on purpose: a range that passes goes on to fail with "calendar", and a bad one
// never gets that far. One call thus shows both the check and its place in the order.
TEST_F(Calendar, RangesOutsideAMonthAnswerTheirSentenceBeforeAccess) {
  es::set_access(Entity::events, Access::denied);
  constexpr double kMonth = 2'678'400'000;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double from, to;
    bool good;
  };
  // The upper limit is 31 days inclusive, and half a millisecond more is already refused, so the
  // length is not rounded before it is compared. From -1e308 to 1e308 it overflows to infinity and
  // is refused as well.
  const std::vector<Case> cases = {
      {"from equal to to", kT0, kT0, false},
      {"from after to", kT0 + 1, kT0, false},
      {"a month", kT0, kT0 + kMonth, true},
      {"a month and a millisecond", kT0, kT0 + kMonth + 1, false},
      {"a month and a fraction", kT0, kT0 + kMonth + 0.5, false},
      {"a fraction of a millisecond", kT0, kT0 + 0.25, true},
      {"the largest numbers", -1e308, 1e308, false},
      {"up to the largest", 1e308 - 1, 1e308, false},  // the same double
      {"negative zero to zero", -0.0, 0.0, false},
      {"negative zero to one", -0.0, 1.0, true},
      {"infinite end", kT0, inf, false},
      {"infinite start", -inf, kT0, false},
  };
  for (const auto& c : cases) {
    // An infinite number cannot be written as JSON: the module is asked
    // straight for those.
    if (std::isinf(c.from) || std::isinf(c.to)) {
      // The direct call has to give the same sentence as the command, since the check sits in the
      // module.
      auto got = calendar::events(*clock, c.from, c.to);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), "A calendar range is up to a month.") << c.name;
      continue;
    }
    EXPECT_EQ(error("mac_calendar_events", span(c.from, c.to)),
              c.good ? "calendar" : "A calendar range is up to a month.")
        << c.name;
  }
  EXPECT_EQ(es::prompts(Entity::events), 0);
}

TEST_F(Calendar, NumbersTheJsonReaderRefusesNeverReachTheStore) {
  full();
  // The text is sent as raw bytes because 1e999 is beyond a double and could not be put into a
  // Json value first. The call fails while its arguments are read, before the range check.
  auto a = testing_support::call_bytes(*shell.app, "mac_calendar_events", R"({"from":1e999,"to":2})");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find("invalid args"), std::string::npos) << a.error();
  EXPECT_EQ(es::prompts(Entity::events), 0);
}

// Only an undecided status leads to a prompt. Write-only access counts as a refusal for reading
// and is not asked about again, although the reply would have been a grant.
TEST_F(Calendar, AccessByStatusWithThePromptCount) {
  struct Case {
    const char* name;
    Access access;
    Reply reply;
    const char* answer;  // nullptr: the events
    int prompts;
  };
  const std::vector<Case> cases = {
      {"full", Access::full, Reply::deny, nullptr, 0},
      {"restricted", Access::restricted, Reply::grant, "calendar", 0},
      {"denied", Access::denied, Reply::grant, "calendar", 0},
      {"write-only", Access::write_only, Reply::grant, "calendar", 0},
      {"asked and granted", Access::not_determined, Reply::grant, nullptr, 1},
      {"asked and refused", Access::not_determined, Reply::deny, "calendar", 1},
      {"granted, then refused by a second call", Access::not_determined, Reply::twice, nullptr, 1},
  };
  es::add_event(occurrence("a", "Standup", kT0, kT0 + 1000), work);
  for (const auto& c : cases) {
    es::set_access(Entity::events, c.access);
    es::set_reply(Entity::events, c.reply);
    // The count keeps growing from case to case, so each case compares it with its own starting
    // value.
    const int before = es::prompts(Entity::events);
    auto a = call("mac_calendar_events", span(kT0 - kDay, kT0 + kDay));
    if (c.answer) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), c.answer) << c.name;
    } else {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
      EXPECT_EQ(a.value().json.size(), 1u) << c.name;
    }
    EXPECT_EQ(es::prompts(Entity::events) - before, c.prompts) << c.name;
    // The reminders' access is another matter.
    EXPECT_EQ(es::prompts(Entity::reminders), 0);
  }
}

TEST_F(Calendar, AnUnansweredPromptGivesUpAfterNinetySecondsAndALateGrantIsHarmless) {
  es::add_event(occurrence("a", "Standup", kT0, kT0 + 1000), work);
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_calendar_events", span(kT0 - kDay, kT0 + kDay));
  // Waiting until the call has begun its wait ties the clock's jumps to it; an earlier jump would
  // not count towards the ninety seconds.
  ASSERT_TRUE(clock->await_waits(begun + 1));
  // One millisecond short of the limit the call must still be pending, and the last millisecond
  // ends it. The 50 ms in between are real time, which gives a call that returns too early the
  // chance to show itself.
  clock->advance(calendar::kAccessWait - std::chrono::milliseconds(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto a = finish("mac_calendar_events", std::move(pending));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "calendar");
  EXPECT_EQ(es::prompts(Entity::events), 1);

  // The person says yes after the wait: the answer lands in the channel,
  // and the next call reads the decided status without asking.
  EXPECT_EQ(es::answer_held(true), 1);
  // The late answer may take a moment to be dealt with, so the release of the store is polled for
  // and not expected at once.
  EXPECT_TRUE(testing_support::eventually([] { return es::live_stores() == 0; }));
  EXPECT_EQ(answer("mac_calendar_access"), "full");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(es::prompts(Entity::events), 1);
}

TEST_F(Calendar, AGrantWithinTheWaitOpensTheStore) {
  es::add_event(occurrence("a", "Standup", kT0, kT0 + 1000), work);
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_calendar_events", span(kT0 - kDay, kT0 + kDay));
  ASSERT_TRUE(clock->await_waits(begun + 1));
  // 89 seconds are inside the limit of 90, so the grant reaches the call that is still waiting,
  // and that same call goes on to read the events.
  clock->advance(std::chrono::seconds(89));
  EXPECT_EQ(es::answer_held(true), 1);
  auto a = finish("mac_calendar_events", std::move(pending));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value().json.size(), 1u);
}

// The request answers with the status as it is after asking, so a refusal is the word "no" and not
// an error. The status command must then agree without adding a prompt.
TEST_F(Calendar, RequestAnswersTheStatusWordAfterAsking) {
  struct Case {
    const char* name;
    Access access;
    Reply reply;
    const char* word;
    int prompts;
  };
  const std::vector<Case> cases = {
      {"denied", Access::denied, Reply::grant, "no", 0},
      {"restricted", Access::restricted, Reply::grant, "no", 0},
      {"write-only", Access::write_only, Reply::grant, "no", 0},
      {"full", Access::full, Reply::deny, "full", 0},
      {"asked and granted", Access::not_determined, Reply::grant, "full", 1},
      {"asked and refused", Access::not_determined, Reply::deny, "no", 1},
  };
  for (const auto& c : cases) {
    es::set_access(Entity::events, c.access);
    es::set_reply(Entity::events, c.reply);
    const int before = es::prompts(Entity::events);
    EXPECT_EQ(answer("mac_request_calendar"), c.word) << c.name;
    EXPECT_EQ(answer("mac_calendar_access"), c.word) << c.name;
    EXPECT_EQ(es::prompts(Entity::events) - before, c.prompts) << c.name;
  }
}

// Running out of time decides nothing: the request still succeeds and answers "ask", the word for
// an undecided status. Where reading events would fail, this command only reports.
TEST_F(Calendar, RequestLeftUnansweredReadsAskAndTheStatusCommandNeverAsks) {
  EXPECT_EQ(answer("mac_calendar_access"), "ask");
  EXPECT_EQ(es::prompts(Entity::events), 0);
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_request_calendar");
  ASSERT_TRUE(clock->await_waits(begun + 1));
  clock->advance(calendar::kAccessWait);
  auto a = finish("mac_request_calendar", std::move(pending));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().json, "ask");
  EXPECT_EQ(es::prompts(Entity::events), 1);
  // Reminders have an access of their own, which a prompt for the calendar leaves undecided.
  EXPECT_EQ(answer("mac_todos_access"), "ask");
}

TEST_F(Calendar, TheFortyEarliestInATotalOrderStableForEqualStarts) {
  full();
  // Stored latest first; two pairs share a start.
  for (int i = 44; i >= 0; --i)
    es::add_event(occurrence("e" + std::to_string(i), "T", kT0 + i * 60'000.0, kT0 + i * 60'000.0 + 1), work);
  // It starts with e3 but is stored after it, so a stable sort puts it right behind, at index 4.
  // From there each event moves up one place, and the fortieth, at index 39, is e38.
  es::add_event(occurrence("same-1", "T", kT0 + 3 * 60'000.0, kT0 + kDay / 2), work);
  const auto got = events();
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[0]["id"], "e0");
  EXPECT_EQ(got[3]["id"], "e3");
  EXPECT_EQ(got[4]["id"], "same-1");  // stored after e3
  EXPECT_EQ(got[39]["id"], "e38");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1]["start"].get<double>(), got[i]["start"].get<double>());

  // In the total order a start of -0 comes before one of +0.
  es::add_event(occurrence("zero", "T", 0.0, 10.0), work);
  es::add_event(occurrence("negative zero", "T", -0.0, 10.0), work);
  const auto zeros = events(-1000, 1000);
  ASSERT_EQ(zeros.size(), 2u);
  // With a plain < the two starts are equal, and the stored order would put "zero" first.
  EXPECT_EQ(zeros[0]["id"], "negative zero");
  // -0.0 == 0.0 is true, so only the sign bit shows that the sign survived the way through JSON.
  EXPECT_TRUE(std::signbit(zeros[0]["start"].get<double>()));
  EXPECT_EQ(zeros[1]["id"], "zero");
}

// Comparing the written text pins the order of the keys as well as their values. The fractions of
// a millisecond must survive the store's seconds, and the texts come out trimmed.
TEST_F(Calendar, AnEventReadsEveryKeyInOrder) {
  full();
  auto e = occurrence("  id-1 ", "  Planning  ", kT0 + 0.25, kT0 + 3'600'000.5);
  e.all_day = true;
  e.location = " Room 4 ";
  e.url = "https://example.com/x";
  e.notes = "\n agenda \n";
  // Only the flag is set and no participants are added, so withOthers is true beside an empty
  // attendee list: it is not worked out from the list.
  e.has_attendees = true;
  es::add_event(e, work);
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tk::to_text(got[0]),
            R"({"id":"id-1","title":"Planning","start":1700000000000.25,"end":1700003600000.5,"allDay":true,)"
            R"("location":"Room 4","calendar":"Work","url":"https://example.com/x","notes":"agenda",)"
            R"("withOthers":true,"attendees":[]})");
}

// A blank text counts as missing, which gives an empty id, the title "Untitled" and null notes.
// Invalid bytes become the replacement character, and notes are cut to 2000 scalar values, so 2500
// emoji leave 2000.
TEST_F(Calendar, TextsAreTrimmedCutAndMadeValid) {
  full();
  struct Case {
    const char* name;
    std::optional<std::string> id, title, notes;
    Json want_id, want_title, want_notes;
  };
  // 1250 pairs of letter and accent are 2500 scalar values, and the cut at 2000 leaves 1000 pairs.
  // The case puts a blank in front: were it trimmed only after the cut, the last pair would lose
  // its accent.
  const std::string combining = repeat("e\u0301", 1250);  // 2500 scalar values
  const std::vector<Case> cases = {
      {"all missing", std::nullopt, std::nullopt, std::nullopt, "", "Untitled", nullptr},
      {"blank", " ", " \t\n", "  ", "", "Untitled", nullptr},
      {"unicode blank", "\u00A0", "\u3000\u00A0", "\u3000", "", "Untitled", nullptr},
      {"long notes", "x", "T", repeat("\U0001F600", 2500), "x", "T", repeat("\U0001F600", 2000)},
      {"combining marks count apart", "x", "T", " " + combining, "x", "T", repeat("e\u0301", 1000)},
      {"notes of 2000", "x", "T", repeat("a", 2000), "x", "T", repeat("a", 2000)},
      {"invalid UTF-8", "i\xff", "a\xc3", "n\xfe", "i\uFFFD", "a\uFFFD", "n\uFFFD"},
  };
  for (const auto& c : cases) {
    // Starting from an empty store keeps the event of the case before out of the result.
    es::reset();
    full();
    const auto cal = es::add_calendar("Home");
    auto e = occurrence(c.id, c.title, kT0, kT0 + 1);
    e.notes = c.notes;
    es::add_event(e, cal);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["id"], c.want_id) << c.name;
    EXPECT_EQ(got[0]["title"], c.want_title) << c.name;
    EXPECT_EQ(got[0]["notes"], c.want_notes) << c.name;
  }
}

// Three ways to have no calendar name: the calendar was removed, it has no title, or the event
// never had one. Such an event is still listed, with null in that place.
TEST_F(Calendar, AnEventWhoseCalendarVanishedOrHasNoTitleReadsNull) {
  full();
  const auto gone = es::add_calendar("Gone");
  const auto untitled = es::add_calendar(std::nullopt);
  es::add_event(occurrence("a", "A", kT0, kT0 + 1), gone);
  es::add_event(occurrence("b", "B", kT0 + 1, kT0 + 2), untitled);
  es::add_event(occurrence("c", "C", kT0 + 2, kT0 + 3), std::nullopt);
  es::remove_calendar(gone);
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) EXPECT_TRUE(e["calendar"].is_null()) << e["id"];
}

pes::Participant person(std::optional<std::string> name, std::optional<std::string> url,
                        pes::ParticipantType type = pes::ParticipantType::person, bool me = false) {
  return {std::move(name), std::move(url), type, me};
}

// Rooms, resources and the person's own entry are left out whatever they contain. Anyone else
// needs a name or a mail address: a missing half is written as null, and an entry with neither is
// dropped, like the one with just a web link.
TEST_F(Calendar, AttendeesSkipRoomsResourcesThePersonAndTheNameless) {
  full();
  using T = pes::ParticipantType;
  auto e = occurrence("a", "Review", kT0, kT0 + 1);
  e.has_attendees = true;
  e.participants = {
      person("Room 4", "mailto:room4@example.com", T::room),
      person("Me", "mailto:me@example.com", T::person, true),
      person("Projector", "mailto:p@example.com", T::resource),
      person(" Ana ", "mailto:ana@example.com"),
      person(std::nullopt, "https://example.com/not-mail"),
      person(" ", std::nullopt),
      person("Team", "mailto:team@example.com", T::other),
      person(std::nullopt, "mailto:bo@example.com"),
      person("Cy", "https://example.com/cy"),
  };
  es::add_event(e, work);
  // Once the person and the room are left out nobody remains, which has to give an empty array and
  // not null, while withOthers keeps following the flag.
  auto only_me = occurrence("b", "Focus", kT0 + 1, kT0 + 2);
  only_me.has_attendees = true;
  only_me.participants = {person("Me", "mailto:me@example.com", T::person, true), person("Room", "", T::room)};
  es::add_event(only_me, work);

  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tk::to_text(got[0]["attendees"]),
            R"([{"name":"Ana","email":"ana@example.com"},{"name":"Team","email":"team@example.com"},)"
            R"({"name":null,"email":"bo@example.com"},{"name":"Cy","email":null}])");
  EXPECT_EQ(got[1]["withOthers"], true);
  EXPECT_EQ(got[1]["attendees"], Json::array());
}

// The limit of twelve applies after the filtering. If skipped entries counted, the first twelve
// would be the nameless one, P0 to P5 and five rooms, and only six people would be left.
TEST_F(Calendar, TwelveAttendeesAtMostSkippedOnesNotCounted) {
  full();
  auto e = occurrence("a", "All hands", kT0, kT0 + 1);
  e.participants.push_back(person(std::nullopt, std::nullopt));
  for (int i = 0; i < 15; ++i) {
    e.participants.push_back(person("P" + std::to_string(i), std::nullopt));
    e.participants.push_back(person("R", std::nullopt, pes::ParticipantType::room));
  }
  es::add_event(e, work);
  const auto got = events()[0]["attendees"];
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0]["name"], "P0");
  EXPECT_EQ(got[11]["name"], "P11");
}

// The scheme matches in any letter case but has to open the link. What follows a "?" is cut off,
// %40 is read as "@" and blanks around the address are trimmed. The rest needs something before an
// "@" and a dot after it, and a blank, a comma or another escape such as %41 inside makes it null.
TEST_F(Calendar, AddressesOnlyFromMailtoLinks) {
  full();
  struct Case {
    const char* link;
    Json email;
  };
  const std::vector<Case> cases = {
      {"mailto:ana@example.com", "ana@example.com"},
      {"MAILTO:ana@example.com", "ana@example.com"},
      {"MaIlTo:ana@example.com", "ana@example.com"},
      {"mailto:ana%40example.com", "ana@example.com"},
      {"mailto:ana@example.com?subject=Hi", "ana@example.com"},
      {"mailto: ana@example.com ?x", "ana@example.com"},
      {"mailto:\u00A0ana@example.com\u3000", "ana@example.com"},
      {"mailto:ana@mail.example", "ana@mail.example"},
      {"mailto:a.b@c.", "a.b@c."},
      {"mailto:ana@b@c.d", "ana@b@c.d"},
      {"mailto:a.na@example", nullptr},  // the only "." is before the "@"
      {"mailto:an a@example.com", nullptr},
      {"mailto:ana@exa\u00A0mple.com", nullptr},
      {"mailto:ana%41@example.com", nullptr},
      {"mailto:ana,bo@example.com", nullptr},
      {"mailto:ana@", nullptr},
      {"mailto:@example.com", nullptr},
      {"mailto:%40example.com", nullptr},
      {"mailto:", nullptr},
      {"mailto", nullptr},
      {"mail:ana@example.com", nullptr},
      {" mailto:ana@example.com", nullptr},
      {"https://ana@example.com", nullptr},
      {"mailto:ana\xff@example.com", "ana\uFFFD@example.com"},  // made valid first
  };
  auto e = occurrence("a", "Call", kT0, kT0 + 1);
  // The name keeps an attendee in the list even when the link gives no address, so the results
  // line up with the cases by index.
  for (const auto& c : cases) e.participants.push_back(person("N", c.link));
  es::add_event(e, work);
  // The first twelve, then the rest.
  auto first = events()[0]["attendees"];
  es::reset();
  full();
  const auto cal = es::add_calendar("Work");
  // Only twelve attendees are listed per event, so the 24 cases take two reads. With more cases
  // the size check below fails, and a third round would be needed.
  e.participants.erase(e.participants.begin(), e.participants.begin() + 12);
  es::add_event(e, cal);
  auto rest = events()[0]["attendees"];
  ASSERT_EQ(first.size() + rest.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The second read starts again at zero, so case 12 is found at rest[0].
    const auto& got = i < 12 ? first[i] : rest[i - 12];
    EXPECT_EQ(got["email"], cases[i].email) << cases[i].link;
  }
}

}  // namespace
