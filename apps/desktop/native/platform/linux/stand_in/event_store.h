#pragma once
// Test controls of the event store's stand-in: the access per kind of item
// and how requests for it are answered, the calendars and the stored
// occurrences, failures of saving and removing, and the counts of prompts
// and of stores still open.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_store.h"

namespace platform::stand_in::event_store {

using platform::event_store::Access;
using platform::event_store::Calendar;
using platform::event_store::Entity;
using platform::event_store::Event;
using platform::event_store::Reminder;

// How the system answers a request for access while the status is not
// determined (any other status is answered at once, as it stands).
enum class Reply {
  grant,  // at once, on a thread of its own
  deny,
  twice,  // grants, then calls the completion again with a refusal
  hold,   // keeps the completion until answer_held() (never, unless a test does)
};

// Everything back to the start: no access decided, requests held, no
// calendars, no events, no failures.
void reset();

void set_access(Entity entity, Access access);
void set_reply(Entity entity, Reply reply);
// The prompts shown: requests made while the status was not determined.
int prompts(Entity entity);
// Answers every held request now, each on a thread of its own, and sets the
// status by the answer. Answers how many there were.
int answer_held(bool granted);

// Stores open right now.
int live_stores();

// A calendar; answers its handle. The first one added is not made the
// default by itself.
uint64_t add_calendar(std::optional<std::string> title, bool changeable = true);
void remove_calendar(uint64_t handle);
void set_default_calendar(std::optional<uint64_t> handle);

// An occurrence on the calendar `calendar` (none: on no calendar), stored
// after those already there: spans answer in the order of adding. `handle`
// and `calendar` of `event` are ignored. Answers its handle.
uint64_t add_event(Event event, std::optional<uint64_t> calendar);
// Every stored occurrence, in the store's order, as the store reads it.
std::vector<Event> events();

// The description with which saving (removing) fails from now on; none: it
// succeeds.
void fail_saves(std::optional<std::string> description);
void fail_removes(std::optional<std::string> description);

// Reminder lists, in the store's order; the same title may come twice.
uint64_t add_list(std::optional<std::string> title);
void remove_list(uint64_t handle);
void set_default_list(std::optional<uint64_t> handle);
// The list goes away right after the `walks`-th walk of the lists from now.
void drop_list_after_walks(uint64_t handle, int walks);

// A reminder on `list` (none: on no list), after those there; `list` and `id`
// of `reminder` are ignored. Answers its id.
std::string add_reminder(Reminder reminder, std::optional<uint64_t> list);
// Every stored reminder, in the store's order, as the store reads it.
std::vector<Reminder> reminders();

// How fetches are answered.
enum class Fetch {
  answer,   // at once, on a thread of its own
  missing,  // at once, with no array
  hold,     // kept until answer_held_fetches()
};
void set_fetch(Fetch fetch);
// Answers the held fetches now with what they matched when asked, each on a
// thread of its own. Answers how many there were.
int answer_held_fetches();
// Fetches asked for so far.
int fetches();

}  // namespace platform::stand_in::event_store
