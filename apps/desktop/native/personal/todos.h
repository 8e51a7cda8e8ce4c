#pragma once
// Reminders through the system's event store: access, the lists, the open and
// the ticked-off reminders, and the changes to one reminder.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "personal/calendar.h"
#include "personal/todos_records.h"
#include "platform/event_store.h"
#include "util/clock.h"
#include "util/result.h"

namespace todos {

inline constexpr std::chrono::seconds kFetchWait{10};
inline constexpr size_t kMostTodos = 60;
inline constexpr size_t kClipAt = 300;

// A store with full access to reminders, or "reminders".
velk::Result<calendar::StorePtr> store(velk::Clock& clock);

// The text valid, trimmed, and cut to 300 characters and "…".
std::string clip(std::string_view text);
// A list's title as the store holds it (made valid UTF-8).
std::string title_of(const platform::event_store::Calendar& list);
// The one name that `wanted` means: an exact match in lower case, else the
// only name that holds it.
std::optional<std::string> pick(const std::vector<std::string>& names, std::string_view wanted);
// The list that `wanted` names, or the sentence that names every list.
velk::Result<platform::event_store::Calendar> find_list(platform::event_store::Store& store, std::string_view wanted);
Todo todo_of(const platform::event_store::Reminder& reminder);
// The matching reminders as to-dos, in the store's order, waiting on `clock`
// at most 10 s.
velk::Result<std::vector<Todo>> fetch(platform::event_store::Store& store,
                                      const platform::event_store::ReminderQuery& query, velk::Clock& clock);
// Earliest due first (those with none last, stably), at most 60.
std::vector<Todo> in_order(std::vector<Todo> todos);

// The open reminders of one list (named) or all, with every list's name.
velk::Result<Todos> open(velk::Clock& clock, const std::optional<std::string>& list);
// The first 60 reminders ticked off within [from, to] (milliseconds).
velk::Result<std::vector<Todo>> done(velk::Clock& clock, double from, double to);

// Changes to one reminder, each saved at once; dues in milliseconds since
// 1970. Dues from 1 January -32766 up to 1 January 32767 (UTC) can be made
// into dates in any zone.
inline constexpr size_t kLongestTitle = 300;

// A new reminder: "Added to {list}.".
velk::Result<std::string> add(velk::Clock& clock, const std::string& title, const std::optional<std::string>& list,
                              std::optional<double> due, bool all_day, const std::optional<std::string>& notes,
                              const std::optional<std::string>& url);
// A new due date, and its alarm when timed: "Moved {title}.".
velk::Result<std::string> move_to(velk::Clock& clock, const std::string& id, bool all_day, double due);
// Ticked off, even when it already was: "Ticked off {title}.".
velk::Result<std::string> complete(velk::Clock& clock, const std::string& id);

}  // namespace todos
