#pragma once
// The system's store of calendar events and reminders: the access the person
// granted per kind of item, and the items. A store is opened per piece of
// work and closed with it; nothing read from it is used after that.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/local_calendar.h"
#include "util/result.h"

namespace platform::event_store {

enum class Entity { events = 0, reminders = 1 };

// The system's raw access statuses.
enum class Access { not_determined = 0, restricted = 1, denied = 2, full = 3, write_only = 4 };

// Read without asking and without opening a store.
Access status(Entity entity);

class Store {
 public:
  struct State;
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Asks for full access to `entity` (the system prompts the person while the
// status is not determined). `done` runs with whether access was granted, on
// a thread of the system's, possibly long after, possibly twice, or never.
void request_access(Store& store, Entity entity, std::function<void(bool granted)> done);

// A calendar, or a list of reminders (the system keeps both as calendars).
struct Calendar {
  uint64_t handle = 0;  // the store's own name for it
  std::optional<std::string> title;
  bool changeable = true;  // its content may be changed from here
};

enum class ParticipantType { person, room, resource, other };

struct Participant {
  std::optional<std::string> name;
  std::optional<std::string> url;  // the link's absolute text
  ParticipantType type = ParticipantType::person;
  bool is_current_user = false;
};

// One occurrence of an event; the occurrences of a repeating event share
// their `id`.
struct Event {
  uint64_t handle = 0;  // the store's name for the occurrence; 0: a new event
  std::optional<std::string> id;
  std::optional<std::string> title;
  double start = 0;  // seconds since 1970
  double end = 0;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<Calendar> calendar;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool has_attendees = false;
  std::vector<Participant> participants;
};

// The occurrences that overlap [start, end) (seconds), in the store's order.
std::vector<Event> events_between(Store& store, double start, double end);
// The calendar for new events, when there is one.
std::optional<Calendar> default_calendar(Store& store);
// Saves a new event (handle 0) on its calendar, or this one occurrence of a
// stored one. A failure answers the system's description of it.
velk::Result<void> save_event(Store& store, const Event& event);
// Removes this one occurrence.
velk::Result<void> remove_event(Store& store, const Event& event);

// An alarm at a moment (seconds since 1970), or at an offset in seconds from
// the due date.
struct Alarm {
  std::optional<double> absolute;
  std::optional<double> relative;
  bool operator==(const Alarm&) const = default;
};

struct Reminder {
  std::string id;  // empty: a new reminder
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::optional<Calendar> list;
  std::optional<local_calendar::Components> due;
  bool completed = false;
  std::optional<double> completion_date;  // seconds since 1970
  std::vector<Alarm> alarms;
};

// The reminder lists, in the store's order.
std::vector<Calendar> reminder_lists(Store& store);
// The list for new reminders, when there is one.
std::optional<Calendar> default_reminder_list(Store& store);

// Open reminders, dated or not; or those completed within [from, to]
// (seconds). No lists: all of them.
struct ReminderQuery {
  bool completed = false;
  double from = 0, to = 0;
  std::optional<std::vector<uint64_t>> lists;
};
// Fetches the matching reminders; `done` runs with them, in the store's order,
// on a thread of the system's, possibly late, possibly never; the array may
// be missing.
void fetch_reminders(Store& store, const ReminderQuery& query,
                     std::function<void(std::optional<std::vector<Reminder>>)> done);

// Any item by its identifier, exactly as given.
using Item = std::variant<std::monostate, Reminder, Event>;
Item item_with_id(Store& store, const std::string& id);
// Saves a new reminder (empty id) on its list, or a stored one, committed.
velk::Result<void> save_reminder(Store& store, const Reminder& reminder);

}  // namespace platform::event_store
