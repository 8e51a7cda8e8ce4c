#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "personal/calendar.h"
#include "store_support.h"
#include "support.h"

namespace {

using store_support::kDay;
using store_support::kT0;
using store_support::occurrence;
using store_support::es::Access;
using store_support::es::Entity;
using store_support::es::Reply;
using testing_support::repeat;
using tk::Json;
namespace es = store_support::es;
namespace pes = platform::event_store;

constexpr double kHour = 3'600'000;

Json new_event(const std::string& title, double start = kT0, double end = kT0 + kHour) {
  return Json{{"title", title}, {"start", start}, {"end", end}, {"allDay", false}};
}

class CalendarChanges : public store_support::StoreScene {
 protected:
  // The base scene has to be set up first. A default calendar and full access are the starting
  // point, so a test only spells out what it wants to be different; one that calls es::reset has
  // to set them again.
  void SetUp() override {
    StoreScene::SetUp();
    work = es::add_calendar("Work");
    es::set_default_calendar(work);
    es::set_access(Entity::events, Access::full);
  }
  // The one stored occurrence with this handle.
  pes::Event stored(uint64_t handle) {
    for (const auto& e : es::events())
      if (e.handle == handle) return e;
    // ASSERT macros return without a value and cannot be used in a function that returns an event,
    // so a missing handle is recorded as a failure and an empty event is handed back.
    ADD_FAILURE() << "no occurrence " << handle;
    return {};
  }
  // Here at is the start the occurrence had when it was read and serves to find it; start and end
  // are the times it should get.
  Json move(const std::string& id, double at, double start, double end) {
    return Json{{"id", id}, {"at", at}, {"start", start}, {"end", end}};
  }
  Json at(const std::string& id, double when) { return Json{{"id", id}, {"at", when}}; }
  uint64_t work = 0;
};

TEST_F(CalendarChanges, AddingStoresTheTrimmedTitleOnTheDefaultCalendar) {
  // The half millisecond would be lost if the start were rounded, and the no-break space shows
  // that trimming covers more than ASCII blanks.
  auto payload = new_event("  Dentist \u00A0", kT0 + 0.5, kT0 + kHour);
  payload["allDay"] = true;
  payload["location"] = "  Main St 4 ";
  payload["notes"] = "\n bring the card \n";
  EXPECT_EQ(answer("mac_add_event", payload), "Added to Work.");
  const auto all = es::events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "Dentist");
  EXPECT_EQ(all[0].start * 1000, kT0 + 0.5);  // all-day times stored as given
  EXPECT_EQ(all[0].end * 1000, kT0 + kHour);
  EXPECT_TRUE(all[0].all_day);
  EXPECT_EQ(all[0].location, "Main St 4");
  EXPECT_EQ(all[0].notes, "bring the card");
  ASSERT_TRUE(all[0].calendar);
  EXPECT_EQ(all[0].calendar->handle, work);
}

TEST_F(CalendarChanges, BlankLocationAndNotesAreLeftUnset) {
  const std::vector<Json> blanks = {Json(nullptr), Json(""), Json(" \t"), Json("\u3000\u00A0")};
  // The reset drops what SetUp prepared, so access and the default calendar are set anew in each
  // round, and the single event found must come from that round.
  for (const auto& blank : blanks) {
    es::reset();
    es::set_access(Entity::events, Access::full);
    es::set_default_calendar(es::add_calendar("Home"));
    auto payload = new_event("Lunch");
    payload["location"] = blank;
    payload["notes"] = blank;
    EXPECT_EQ(answer("mac_add_event", payload), "Added to Home.") << blank;
    ASSERT_EQ(es::events().size(), 1u);
    // Blank text must leave the field without a value, which is not the same as storing an empty
    // string.
    EXPECT_FALSE(es::events()[0].location) << blank;
    EXPECT_FALSE(es::events()[0].notes) << blank;
  }
}

// Access is undecided and will be refused, so a payload that passes its checks ends in "calendar"
// and one that does not ends in the sentence of its check. The case with a blank title and bad
// times shows that the title comes first.
TEST_F(CalendarChanges, TitlesAndTimesAreCheckedInOrderBeforeAccess) {
  es::set_access(Entity::events, Access::not_determined);
  es::set_reply(Entity::events, Reply::deny);
  // 31 days of 86,400,000 milliseconds, the longest event that is accepted.
  constexpr double kMonth = 2'678'400'000;
  const std::string emoji200 = repeat("\U0001F600", 200);
  // A hundred pairs of letter and accent are 200 scalar values, and the last e makes 201. A reader
  // sees only 101 characters, so the case fails if the limit counts those.
  const std::string marks201 = repeat("e\u0301", 100) + "e";  // 201 scalar values
  struct Case {
    const char* name;
    Json payload;
    const char* answer;  // what a refused access leaves: the check's sentence or "calendar"
  };
  // Between -1e308 and 1e308 the length overflows to infinity, which is over a month. Negative
  // zero equals zero, so that event has no length. At the size of kT0 a double still resolves
  // 0.001, so the tiny event keeps its start before its end.
  const std::vector<Case> cases = {
      {"200 emoji", new_event(emoji200), "calendar"},
      {"200 emoji with blanks around", new_event(" \u3000" + emoji200 + "\u00A0 "), "calendar"},
      {"201 scalar values with combining marks", new_event(marks201), "An event needs a short title."},
      {"blank", new_event(" \u00A0\u3000\n"), "An event needs a short title."},
      {"empty", new_event(""), "An event needs a short title."},
      {"blank title and bad times", new_event(" ", kT0, kT0), "An event needs a short title."},
      {"start equal to end", new_event("T", kT0, kT0), "An event needs a start before its end."},
      {"start after end", new_event("T", kT0 + 1, kT0), "An event needs a start before its end."},
      {"a month", new_event("T", kT0, kT0 + kMonth), "calendar"},
      {"a month and a millisecond", new_event("T", kT0, kT0 + kMonth + 1), "An event needs a start before its end."},
      {"largest numbers", new_event("T", -1e308, 1e308), "An event needs a start before its end."},
      {"negative zero to zero", new_event("T", -0.0, 0.0), "An event needs a start before its end."},
      {"a fraction", new_event("T", kT0, kT0 + 0.001), "calendar"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("mac_add_event", c.payload), c.answer) << c.name;
  // Only the calls that passed their checks asked, the first one.
  EXPECT_EQ(es::prompts(Entity::events), 1);
  EXPECT_TRUE(es::events().empty());

  // Moving checks its times before access, too; removing asks first.
  es::set_access(Entity::events, Access::denied);
  EXPECT_EQ(error("mac_move_event", move("x", kT0, kT0, kT0)), "An event needs a start before its end.");
  EXPECT_EQ(error("mac_move_event", move("x", kT0, kT0, kT0 + 1)), "calendar");
  // Even an empty id ends in the access error, because the lookup that would reject it comes
  // later.
  EXPECT_EQ(error("mac_remove_event", at("", kT0)), "calendar");
  // A denied status is final: the two calls that got as far as access did not prompt again.
  EXPECT_EQ(es::prompts(Entity::events), 1);
}

TEST_F(CalendarChanges, WithoutADefaultCalendarNothingIsAdded) {
  es::set_default_calendar(std::nullopt);
  EXPECT_EQ(error("mac_add_event", new_event("T")), "There is no calendar to add events to.");
  const auto untitled = es::add_calendar(std::nullopt);
  es::set_default_calendar(untitled);
  // A calendar without a title is still usable; the sentence just has nothing to put in the place
  // of the name.
  EXPECT_EQ(answer("mac_add_event", new_event("T")), "Added to .");
  es::remove_calendar(untitled);
  // The default still refers to the removed calendar, which has to count as having none. The event
  // added before stays in the store.
  EXPECT_EQ(error("mac_add_event", new_event("T")), "There is no calendar to add events to.");
  EXPECT_EQ(es::events().size(), 1u);
}

TEST_F(CalendarChanges, TheStoresErrorsPassUnchanged) {
  const auto handle = es::add_event(occurrence("a", "A", kT0, kT0 + kHour), work);
  // The empty description shows that the store's text is passed on even when there is nothing in
  // it, with no substitute sentence.
  for (const std::string description : {"The calendar is read-only.", ""}) {
    es::fail_saves(description);
    es::fail_removes(description);
    EXPECT_EQ(error("mac_add_event", new_event("T")), description);
    EXPECT_EQ(error("mac_move_event", move("a", kT0, kT0 + kHour, kT0 + 2 * kHour)), description);
    EXPECT_EQ(error("mac_remove_event", at("a", kT0)), description);
  }
  ASSERT_EQ(es::events().size(), 1u);
  // A move that failed to save must not leave the new start behind in the store.
  EXPECT_EQ(stored(handle).start * 1000, kT0);
}

// An occurrence matches when its trimmed id equals the given one and its start is less than 1000
// ms away on either side: 999.999 is found, 1000 is not. The id in the call is not trimmed, so "
// ev-1" finds nothing.
TEST_F(CalendarChanges, TheOccurrenceIsFoundWithinASecondOfItsStart) {
  struct Case {
    const char* name;
    std::string id;
    double at;
    bool found;
  };
  const std::vector<Case> cases = {
      {"at its start", "ev-1", kT0, true},
      {"999 ms after", "ev-1", kT0 + 999, true},
      {"999 ms before", "ev-1", kT0 - 999, true},
      {"999.999 ms after", "ev-1", kT0 + 999.999, true},
      {"1000 ms after", "ev-1", kT0 + 1000, false},
      {"1000 ms before", "ev-1", kT0 - 1000, false},
      {"id with blanks", " ev-1", kT0, false},
      {"id in other case", "EV-1", kT0, false},
      {"empty id", "", kT0, false},
      {"far away", "ev-1", kT0 + kDay, false},
      {"the largest number", "ev-1", 1e308, false},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::events, Access::full);
    const auto cal = es::add_calendar("Work");
    // The store trims nothing: the id is read through the text rule.
    es::add_event(occurrence(" ev-1\n", "Standup ", kT0, kT0 + kHour), cal);
    // An event without an id must not be what an empty id finds, and it must still be there after
    // a removal that worked.
    es::add_event(occurrence(std::nullopt, "No id", kT0, kT0 + kHour), cal);
    auto a = call("mac_remove_event", at(c.id, c.at));
    if (c.found) {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
      // The title is stored as "Standup " with its blank, and the sentence adds another, hence the
      // two spaces.
      EXPECT_EQ(a.value().json, "Took Standup  off the calendar.") << c.name;
      EXPECT_EQ(es::events().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), "That event is not on the calendar any more.") << c.name;
      EXPECT_EQ(es::events().size(), 2u) << c.name;
    }
  }
}

TEST_F(CalendarChanges, ANonFiniteMomentFindsNothingAfterAccess) {
  es::add_event(occurrence("a", "A", kT0, kT0 + kHour), work);
  // JSON cannot carry these numbers, so the module is called directly. With full access the lookup
  // finds nothing, and with access denied the access error comes first.
  for (double when : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    es::set_access(Entity::events, Access::full);
    EXPECT_EQ(calendar::remove(*clock, "a", when).error(), "That event is not on the calendar any more.");
    EXPECT_EQ(calendar::reschedule(*clock, "a", when, kT0, kT0 + 1).error(),
              "That event is not on the calendar any more.");
    es::set_access(Entity::events, Access::denied);
    EXPECT_EQ(calendar::remove(*clock, "a", when).error(), "calendar");
  }
  EXPECT_EQ(es::events().size(), 1u);
  // The calls that opened a store, including those that failed, must have let go of it by now.
  EXPECT_EQ(es::live_stores(), 0);
}

// The three occurrences share one id, so only the start given as at tells them apart. Tuesday
// moves an hour later, and its neighbours must keep their times.
TEST_F(CalendarChanges, OnlyTheOneOccurrenceOfARepeatingEventChanges) {
  const auto monday = es::add_event(occurrence("weekly", " Sync ", kT0, kT0 + kHour), work);
  const auto tuesday = es::add_event(occurrence("weekly", " Sync ", kT0 + kDay, kT0 + kDay + kHour), work);
  const auto wednesday = es::add_event(occurrence("weekly", " Sync ", kT0 + 2 * kDay, kT0 + 2 * kDay + kHour), work);

  EXPECT_EQ(answer("mac_move_event", move("weekly", kT0 + kDay, kT0 + kDay + kHour, kT0 + kDay + 2 * kHour)),
            "Moved  Sync .");
  EXPECT_EQ(stored(monday).start * 1000, kT0);
  EXPECT_EQ(stored(tuesday).start * 1000, kT0 + kDay + kHour);
  EXPECT_EQ(stored(tuesday).end * 1000, kT0 + kDay + 2 * kHour);
  EXPECT_EQ(stored(wednesday).start * 1000, kT0 + 2 * kDay);

  // Moved elsewhere since it was read: the old start finds nothing.
  EXPECT_EQ(error("mac_remove_event", at("weekly", kT0 + kDay)), "That event is not on the calendar any more.");
  // Wednesday never moved, so its original start still finds it.
  EXPECT_EQ(answer("mac_remove_event", at("weekly", kT0 + 2 * kDay)), "Took  Sync  off the calendar.");
  ASSERT_EQ(es::events().size(), 2u);
  EXPECT_EQ(es::events()[0].handle, monday);
  EXPECT_EQ(es::events()[1].handle, tuesday);
}

// The shared calendar does not allow changes, and the other one is removed after its event was
// stored. An event without a calendar is treated like one on a read-only calendar and gets the
// same sentence.
TEST_F(CalendarChanges, AnEventOnACalendarThatCannotChangeIsLeftAlone) {
  const auto shared = es::add_calendar("Holidays", false);
  const auto gone = es::add_calendar("Gone");
  const auto fixed = es::add_event(occurrence("h", "Holiday", kT0, kT0 + kHour), shared);
  es::add_event(occurrence("g", "Orphan", kT0, kT0 + kHour), gone);
  es::remove_calendar(gone);
  for (const std::string id : {"h", "g"}) {
    EXPECT_EQ(error("mac_move_event", move(id, kT0, kT0 + kHour, kT0 + 2 * kHour)),
              "That calendar cannot be changed from this Mac.");
    EXPECT_EQ(error("mac_remove_event", at(id, kT0)), "That calendar cannot be changed from this Mac.");
  }
  EXPECT_EQ(es::events().size(), 2u);
  EXPECT_EQ(stored(fixed).start * 1000, kT0);
}

// These sentences neither trim the title nor replace a missing one, so an event without a title
// gives "Moved ." with nothing in between. Only bytes that are not valid UTF-8 are changed, to the
// replacement character.
TEST_F(CalendarChanges, SentencesUseTheStoresTitleAsItIs) {
  es::add_event(occurrence("a", std::nullopt, kT0, kT0 + kHour), work);
  es::add_event(occurrence("b", "  \u00A0", kT0, kT0 + kHour), work);
  es::add_event(occurrence("c", "x\xff", kT0, kT0 + kHour), work);
  EXPECT_EQ(answer("mac_move_event", move("a", kT0, kT0 + 1, kT0 + 2)), "Moved .");
  EXPECT_EQ(answer("mac_move_event", move("b", kT0, kT0 + 1, kT0 + 2)), "Moved   \u00A0.");
  EXPECT_EQ(answer("mac_remove_event", at("c", kT0)), "Took x\uFFFD off the calendar.");
}

TEST_F(CalendarChanges, AChangeAsksForAccessLikeAReadAndGivesUpAfterNinetySeconds) {
  es::set_access(Entity::events, Access::not_determined);
  es::add_event(occurrence("a", "A", kT0, kT0 + kHour), work);
  // The count is taken before the call starts, so reaching begun + 1 means that this call is
  // waiting. Moving the clock earlier could leave the wait to begin after the jump and never run
  // out.
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_remove_event", at("a", kT0));
  ASSERT_TRUE(clock->await_waits(begun + 1));
  clock->advance(calendar::kAccessWait);
  auto a = finish("mac_remove_event", std::move(pending));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "calendar");
  // The late yes decides the access but does not revive the call that gave up, so the event is
  // still there. The next removal works without a second prompt.
  EXPECT_EQ(es::answer_held(true), 1);
  EXPECT_EQ(es::events().size(), 1u);
  EXPECT_EQ(answer("mac_remove_event", at("a", kT0)), "Took A off the calendar.");
  EXPECT_EQ(es::prompts(Entity::events), 1);
}

}  // namespace
