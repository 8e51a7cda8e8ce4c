#pragma once
// Calendar events through the system's event store: access, the events of a
// span with the people invited, and the texts and addresses read from them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_store.h"
#include "toolkit/command.h"
#include "util/clock.h"
#include "util/result.h"

namespace calendar {

struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const Attendee&) const = default;
};
void to_json(tk::Json& j, const Attendee& a);

// One occurrence of an event; the fields in the order of its JSON keys.
struct CalendarEvent {
  std::string id;
  std::string title;
  double start = 0;  // milliseconds since 1970
  double end = 0;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> calendar;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool with_others = false;
  std::vector<Attendee> attendees;
};
void to_json(tk::Json& j, const CalendarEvent& e);

// How long a request for access waits for the person.
inline constexpr std::chrono::seconds kAccessWait{90};
inline constexpr double kLongestSpanMs = 2'678'400'000;  // 31 days
inline constexpr size_t kMostEvents = 40;
inline constexpr size_t kMostAttendees = 12;
inline constexpr size_t kMostNoteCharacters = 2000;

using StorePtr = std::unique_ptr<platform::event_store::Store>;

// A store with full access to `entity`, asking the person while the status
// is not determined and waiting on `clock` at most 90 s for the answer; else
// `refusal`.
velk::Result<StorePtr> store_for(platform::event_store::Entity entity, velk::Clock& clock, const std::string& refusal);
// A store with full access to events, or "calendar".
velk::Result<StorePtr> store(velk::Clock& clock);
// Asks for access to `entity` when it is not decided, drops the outcome and
// answers the status then as a word: "full", "ask" or "no".
std::string request(platform::event_store::Entity entity, velk::Clock& clock);

// A text from the store: valid UTF-8, trimmed; none when absent or blank.
std::optional<std::string> text(const std::optional<std::string>& s);
// The address in a participant's "mailto:" link, or none.
std::optional<std::string> email_of(std::string_view link);
// The attendees worth showing, in the store's order, at most 12.
std::vector<Attendee> attendees_of(const std::vector<platform::event_store::Participant>& participants);
CalendarEvent event_of(const platform::event_store::Event& e);

// The events of [from, to) in milliseconds, earliest first, at most 40.
velk::Result<std::vector<CalendarEvent>> events(velk::Clock& clock, double from, double to);

// Changes, each saved at once; times in milliseconds since 1970. An
// occurrence is named by the "id" and "start" its event was read with.
inline constexpr size_t kLongestTitle = 200;
inline constexpr double kOccurrenceSlackMs = 60'000;
inline constexpr double kOccurrenceMatchMs = 1000;

// A new event on the calendar for new events: "Added to {calendar}.".
velk::Result<std::string> add(velk::Clock& clock, const std::string& title, double start, double end, bool all_day,
                              const std::optional<std::string>& location, const std::optional<std::string>& notes);
// One occurrence moved: "Moved {title}.".
velk::Result<std::string> reschedule(velk::Clock& clock, const std::string& id, double at, double start, double end);
// One occurrence taken away: "Took {title} off the calendar.".
velk::Result<std::string> remove(velk::Clock& clock, const std::string& id, double at);

// The first occurrence, in the store's order, whose id is `id` byte for byte
// and whose start lies less than a second from `at`.
velk::Result<platform::event_store::Event> occurrence(platform::event_store::Store& store, const std::string& id,
                                                      double at);
// Nothing when the event's calendar exists and may be changed, else the
// sentence that says it may not.
std::optional<std::string> changeable(const platform::event_store::Event& event);

}  // namespace calendar
