/*
 * Reads reminders from the system's event store and turns them into the to-do records that the
 * pages get. Both open and done get a store, build a query, and let fetch turn the store's
 * callback into a wait with a time limit. Text is made valid UTF-8 on the way out, and times
 * change from the store's seconds to milliseconds. Only open sorts its result; done keeps the
 * store's order.
 */
#include "personal/todos.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "util/lower_case.h"
#include "util/one_shot.h"
#include "util/text.h"

namespace todos {

namespace es = platform::event_store;

velk::Result<calendar::StorePtr> store(velk::Clock& clock) {
  return calendar::store_for(es::Entity::reminders, clock, "reminders");
}

// Made valid first, so that trimming and counting work on whole characters. 300 characters pass
// unchanged; 301 become the first 300 and the ellipsis, so a cut text is 301 long.
std::string clip(std::string_view text) {
  const std::string valid = velk::text::utf8_lossy(text);
  const std::string_view trimmed = velk::text::trim(valid);
  if (velk::text::scalar_count(trimmed) <= kClipAt) return std::string(trimmed);
  return std::string(velk::text::first_scalars(trimmed, kClipAt)) + "\u2026";
}

std::string title_of(const es::Calendar& list) { return velk::text::utf8_lossy(list.title.value_or("")); }

// With "Work" and "Homework", "work" picks "Work" by the exact pass, "home" picks "Homework", and
// "wor" picks nothing because both hold it. The exact pass must run first, or "work" would be
// ambiguous too. Blank input picks nothing, since an empty text is found in every name.
std::optional<std::string> pick(const std::vector<std::string>& names, std::string_view wanted) {
  const std::string want = velk::text::lower_case(velk::text::trim(wanted));
  if (want.empty()) return std::nullopt;
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const auto& name : names) lowered.push_back(velk::text::lower_case(name));
  for (size_t i = 0; i < names.size(); ++i)
    if (lowered[i] == want) return names[i];
  std::optional<size_t> found;
  for (size_t i = 0; i < names.size(); ++i) {
    if (lowered[i].find(want) == std::string::npos) continue;
    if (found) return std::nullopt;  // more than one: ambiguous
    found = i;
  }
  if (!found) return std::nullopt;
  return names[*found];
}

velk::Result<es::Calendar> find_list(es::Store& store, std::string_view wanted) {
  std::vector<std::string> titles;
  for (const auto& list : es::reminder_lists(store)) titles.push_back(title_of(list));
  if (auto picked = pick(titles, wanted)) {
    // The lists are read a second time to get from the title back to the list, so one removed or
    // renamed in between ends in the error below. Of two lists with the same title, the first is
    // taken.
    for (const auto& list : es::reminder_lists(store))
      if (title_of(list) == *picked) return list;
    return velk::Err{"That list is gone."};
  }
  std::string joined;
  for (size_t i = 0; i < titles.size(); ++i) joined += (i ? ", " : "") + titles[i];
  return velk::Err{"There is no list called " + std::string(velk::text::trim(wanted)) + ". Their lists: " + joined +
                   "."};
}

Todo todo_of(const es::Reminder& r) {
  Todo t;
  t.id = velk::text::utf8_lossy(r.id);
  t.title = clip(r.title.value_or(""));
  if (r.list) t.list = title_of(*r.list);
  if (r.due) {
    if (auto seconds = platform::local_calendar::date_of(*r.due)) t.due = *seconds * 1000;
    // Follows the hour alone, so it can be true while due stays empty because the components made
    // no date.
    t.due_has_time = r.due->hour.has_value();
  }
  if (r.notes) {
    auto notes = clip(*r.notes);
    if (!notes.empty()) t.notes = std::move(notes);
  }
  return t;
}

velk::Result<std::vector<Todo>> fetch(es::Store& store, const es::ReminderQuery& query, velk::Clock& clock) {
  velk::OneShot<std::vector<Todo>> arrived;
  es::fetch_reminders(store, query, [send = arrived.sender()](std::optional<std::vector<es::Reminder>> found) {
    std::vector<Todo> todos;
    // No result from the store counts as no reminders, not as an error; only running out of time
    // is one.
    if (found)
      for (const auto& r : *found) todos.push_back(todo_of(r));
    send(std::move(todos));
  });
  auto todos = arrived.wait_for(clock, kFetchWait);
  if (!todos) return velk::Err{"Reminders did not answer."};
  return std::move(*todos);
}

std::vector<Todo> in_order(std::vector<Todo> todos) {
  std::stable_sort(todos.begin(), todos.end(), [](const Todo& a, const Todo& b) {
    // Two to-dos without a due date compare as equal, and the stable sort then keeps the store's
    // order between them.
    if (!a.due || !b.due) return a.due.has_value() && !b.due.has_value();
    return std::strong_order(*a.due, *b.due) < 0;
  });
  // Cut only after sorting, so what falls away is the latest due or undated.
  if (todos.size() > kMostTodos) todos.resize(kMostTodos);
  return todos;
}

velk::Result<Todos> open(velk::Clock& clock, const std::optional<std::string>& list) {
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  Todos out;
  // Every list is named here, even when the query below is narrowed to one.
  for (const auto& l : es::reminder_lists(s)) out.lists.push_back(title_of(l));
  es::ReminderQuery query;
  if (list && !velk::text::trim(*list).empty()) {
    auto found = find_list(s, velk::text::trim(*list));
    if (!found.ok()) return velk::Err{found.error()};
    query.lists = std::vector<uint64_t>{found.value().handle};
  }
  auto todos = fetch(s, query, clock);
  if (!todos.ok()) return velk::Err{todos.error()};
  out.items = in_order(std::move(todos).value());
  return out;
}

velk::Result<std::vector<Todo>> done(velk::Clock& clock, double from, double to) {
  // Written as not less than, so an empty span (from equal to to) is refused as well as a reversed
  // one.
  if (!std::isfinite(from) || !std::isfinite(to) || !(from < to)) return velk::Err{"That is not a span of time."};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  es::ReminderQuery query;
  query.completed = true;
  query.from = from / 1000;
  query.to = to / 1000;
  auto todos = fetch(*opened.value(), query, clock);
  if (!todos.ok()) return velk::Err{todos.error()};
  auto out = std::move(todos).value();
  if (out.size() > kMostTodos) out.resize(kMostTodos);
  return out;
}

}  // namespace todos
