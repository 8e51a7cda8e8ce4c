// The event store's stand-in: an in-memory store that tests fill and whose
// access they decide.
#include "platform/linux/stand_in/event_store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/event_store.h"

namespace platform::event_store {
namespace {

namespace controls = platform::stand_in::event_store;

// The calendar is kept as a handle beside the event and looked up at each read, so removing a
// calendar shows in the occurrences already stored. event.calendar may hold an older copy from a
// save, so read through read_locked() instead.
struct StoredEvent {
  Event event;
  std::optional<uint64_t> calendar;
};

// Works as StoredEvent does: the handle in list decides, and whatever reminder.list holds is
// replaced on reading.
struct StoredReminder {
  Reminder reminder;
  std::optional<uint64_t> list;
};

using FetchDone = std::function<void(std::optional<std::vector<Reminder>>)>;

// One state for the whole process, whichever Store a call names. mu guards every field but live,
// which is atomic because State changes it without the lock. The arrays are indexed by
// entity_index().
struct World {
  std::mutex mu;
  Access access[2] = {Access::not_determined, Access::not_determined};
  controls::Reply reply[2] = {controls::Reply::hold, controls::Reply::hold};
  int prompts[2] = {0, 0};
  std::vector<std::pair<Entity, std::function<void(bool)>>> held;
  std::vector<Calendar> calendars;
  std::optional<uint64_t> default_calendar;
  std::vector<StoredEvent> events;
  // While set, it fails save_event() and save_reminder() alike.
  std::optional<std::string> save_failure;
  std::optional<std::string> remove_failure;
  std::vector<Calendar> lists;
  std::optional<uint64_t> default_list;
  // The handle of the list to drop, and how many calls of reminder_lists() are left until it goes.
  std::optional<std::pair<uint64_t, int>> drop_after_walks;
  std::vector<StoredReminder> reminders;
  controls::Fetch fetch = controls::Fetch::answer;
  std::vector<std::pair<FetchDone, std::vector<Reminder>>> held_fetches;
  int fetches = 0;
  // Calendars, lists, events and reminders all draw from this one counter, so a number is not
  // handed out twice. It starts at 1 because save_event() takes handle 0 to mean a new event.
  uint64_t next_handle = 1;
  std::atomic<int> live{0};
};

// Never destroyed: a late completion may still run at exit.
World& store_world() {
  static auto* w = new World;
  return *w;
}

size_t entity_index(Entity entity) { return entity == Entity::events ? 0 : 1; }

// Needs w.mu held by the caller, as the other _locked functions do. A handle whose calendar has
// been removed gives nullopt, just like no handle at all.
std::optional<Calendar> calendar_locked(World& w, std::optional<uint64_t> handle) {
  if (!handle) return std::nullopt;
  for (const auto& c : w.calendars)
    if (c.handle == *handle) return c;
  return std::nullopt;
}

Event read_locked(World& w, const StoredEvent& stored) {
  Event e = stored.event;
  e.calendar = calendar_locked(w, stored.calendar);
  return e;
}

std::optional<Calendar> list_locked(World& w, std::optional<uint64_t> handle) {
  if (!handle) return std::nullopt;
  for (const auto& c : w.lists)
    if (c.handle == *handle) return c;
  return std::nullopt;
}

Reminder read_reminder_locked(World& w, const StoredReminder& stored) {
  Reminder r = stored.reminder;
  r.list = list_locked(w, stored.list);
  return r;
}

// One detached thread gives all the answers in order, so with {true, false} the refusal comes only
// after done(true) has returned. Nothing waits for the thread: done may run after the request has
// returned and even after the Store is gone, so what it captures must live long enough.
void answer_on_thread(std::function<void(bool)> done, std::vector<bool> answers) {
  std::thread([done = std::move(done), answers = std::move(answers)] {
    for (bool granted : answers) done(granted);
  }).detach();
}

}  // namespace

// Holds no data: its construction and destruction are what live_stores() counts, one State for
// each Store.
struct Store::State {
  State() { ++store_world().live; }
  ~State() { --store_world().live; }
};

Store::Store() : state_(std::make_unique<State>()) {}
Store::~Store() = default;

Access status(Entity entity) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  return w.access[entity_index(entity)];
}

// The scripted reply is used, and a prompt counted, only while the status is not_determined; after
// that the stored status answers. The new status is set before the thread starts, so a completion
// that calls status() already finds it.
void request_access(Store&, Entity entity, std::function<void(bool)> done) {
  auto& w = store_world();
  std::unique_lock lock(w.mu);
  const size_t i = entity_index(entity);
  if (w.access[i] != Access::not_determined) {
    // Only full counts as granted; every other decided status answers false.
    const bool full = w.access[i] == Access::full;
    lock.unlock();
    answer_on_thread(std::move(done), {full});
    return;
  }
  ++w.prompts[i];
  switch (w.reply[i]) {
    case controls::Reply::grant:
      w.access[i] = Access::full;
      lock.unlock();
      answer_on_thread(std::move(done), {true});
      return;
    case controls::Reply::deny:
      w.access[i] = Access::denied;
      lock.unlock();
      answer_on_thread(std::move(done), {false});
      return;
    case controls::Reply::twice:
      // The status stays full even though the last answer given is false.
      w.access[i] = Access::full;
      lock.unlock();
      answer_on_thread(std::move(done), {true, false});
      return;
    // The status stays not_determined, so under the same reply a further request is held as well
    // and raises the prompt count again.
    case controls::Reply::hold: w.held.emplace_back(entity, std::move(done)); return;
  }
}

std::vector<Event> events_between(Store&, double start, double end) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  std::vector<Event> out;
  for (const auto& stored : w.events) {
    const auto& e = stored.event;
    // The span is half open. For 100 to 200, an event from 50 to 100 and one from 200 to 250 are
    // both out, while one from 50 to 101 is in.
    const bool overlaps = e.start < end && e.end > start;
    // An event without length at the very start fails the test above, since its end is not after
    // start. For 100 to 200 this lets in an event at 100 to 100 and keeps out one at 200 to 200.
    const bool instant_inside = e.start == e.end && e.start >= start && e.start < end;
    if (overlaps || instant_inside) out.push_back(read_locked(w, stored));
  }
  return out;
}

std::optional<Calendar> default_calendar(Store&) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  // The default is only a handle, so once its calendar is removed there is no default until
  // another is set.
  return calendar_locked(w, w.default_calendar);
}

// Handle 0 adds an event; any other handle must match a stored one, which is replaced in place and
// so keeps its position. A scripted failure is checked first and leaves the store as it was.
velk::Result<void> save_event(Store&, const Event& event) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  if (w.save_failure) return velk::Err{*w.save_failure};
  if (event.handle == 0) {
    StoredEvent stored{event, event.calendar ? std::optional(event.calendar->handle) : std::nullopt};
    // The new handle goes into the stored copy only. The caller's event keeps handle 0, so saving
    // that same object again adds a second event; to change the first one, the caller has to read
    // it back.
    stored.event.handle = w.next_handle++;
    // An id the caller gave is kept; otherwise handle 7 gives "event-7".
    if (!stored.event.id) stored.event.id = "event-" + std::to_string(stored.event.handle);
    w.events.push_back(std::move(stored));
    return {};
  }
  for (auto& stored : w.events) {
    if (stored.event.handle != event.handle) continue;
    stored.event = event;
    stored.calendar = event.calendar ? std::optional(event.calendar->handle) : std::nullopt;
    return {};
  }
  return velk::Err{"The event does not belong to that event store."};
}

velk::Result<void> remove_event(Store&, const Event& event) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  if (w.remove_failure) return velk::Err{*w.remove_failure};
  // Only the handle is compared, so an outdated copy of the event still removes it.
  auto found = std::find_if(w.events.begin(), w.events.end(),
                            [&](const StoredEvent& s) { return s.event.handle == event.handle; });
  if (found == w.events.end()) return velk::Err{"The event does not belong to that event store."};
  w.events.erase(found);
  return {};
}

std::vector<Calendar> reminder_lists(Store&) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  // Copied before the drop below, so the call that uses up the count still returns the list. With
  // a count of 2, this call and the next show the list and the third does not.
  auto out = w.lists;
  if (w.drop_after_walks && --w.drop_after_walks->second == 0) {
    const uint64_t drop = w.drop_after_walks->first;
    std::erase_if(w.lists, [&](const Calendar& c) { return c.handle == drop; });
    w.drop_after_walks.reset();
  }
  return out;
}

std::optional<Calendar> default_reminder_list(Store&) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  return list_locked(w, w.default_list);
}

// The matching is done here, under the lock, and the completion gets copies, so changes made
// before it runs do not reach it. All three ways of answering count as a fetch.
void fetch_reminders(Store&, const ReminderQuery& query, FetchDone done) {
  auto& w = store_world();
  std::unique_lock lock(w.mu);
  ++w.fetches;
  std::vector<Reminder> matched;
  for (const auto& stored : w.reminders) {
    const auto& r = stored.reminder;
    // Without query.lists every reminder passes, even one on no list. With it, a reminder on no
    // list is left out, and an empty set matches nothing. Handles are compared, so a reminder
    // whose list was removed can still match, though it then reads as having no list.
    if (query.lists &&
        (!stored.list || std::find(query.lists->begin(), query.lists->end(), *stored.list) == query.lists->end()))
      continue;
    if (query.completed) {
      // Both ends are included: from 10 to 20 takes completion dates 10 and 20 but not 21. A
      // reminder marked completed without a date is left out.
      if (!r.completed || !r.completion_date || *r.completion_date < query.from || *r.completion_date > query.to)
        continue;
    } else if (r.completed) {
      continue;
    }
    matched.push_back(read_reminder_locked(w, stored));
  }
  switch (w.fetch) {
    case controls::Fetch::answer:
      lock.unlock();
      std::thread([done = std::move(done), matched = std::move(matched)]() mutable {
        done(std::move(matched));
      }).detach();
      return;
    case controls::Fetch::missing:
      lock.unlock();
      std::thread([done = std::move(done)] { done(std::nullopt); }).detach();
      return;
    case controls::Fetch::hold: w.held_fetches.emplace_back(std::move(done), std::move(matched)); return;
  }
}

// Reminders are searched first, so a reminder wins over an event with the same id. An event
// without an id is never found, and monostate stands for no match.
Item item_with_id(Store&, const std::string& id) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  for (const auto& stored : w.reminders)
    if (stored.reminder.id == id) return read_reminder_locked(w, stored);
  for (const auto& stored : w.events)
    if (stored.event.id == id) return read_locked(w, stored);
  return std::monostate{};
}

velk::Result<void> save_reminder(Store&, const Reminder& reminder) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  if (w.save_failure) return velk::Err{*w.save_failure};
  const std::optional<uint64_t> list = reminder.list ? std::optional(reminder.list->handle) : std::nullopt;
  // Reminders are told apart by id, not by a handle: an empty id adds one, and any other id must
  // already be stored. As with events, the caller's object does not receive the new id.
  if (reminder.id.empty()) {
    StoredReminder stored{reminder, list};
    stored.reminder.id = "reminder-" + std::to_string(w.next_handle++);
    w.reminders.push_back(std::move(stored));
    return {};
  }
  for (auto& stored : w.reminders) {
    if (stored.reminder.id != reminder.id) continue;
    stored.reminder = reminder;
    stored.list = list;
    return {};
  }
  return velk::Err{"The reminder does not belong to that event store."};
}

}  // namespace platform::event_store

namespace platform::stand_in::event_store {

using platform::event_store::store_world;

// next_handle goes on counting, so a handle kept from before the reset cannot match something
// added later. live is left alone too, because it follows the Store objects that still exist.
void reset() {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  for (size_t i = 0; i < 2; ++i) {
    w.access[i] = Access::not_determined;
    w.reply[i] = Reply::hold;
    w.prompts[i] = 0;
  }
  // Held completions are dropped uncalled, as a system that never answers.
  w.held.clear();
  w.calendars.clear();
  w.default_calendar.reset();
  w.events.clear();
  w.save_failure.reset();
  w.remove_failure.reset();
  w.lists.clear();
  w.default_list.reset();
  w.drop_after_walks.reset();
  w.reminders.clear();
  w.fetch = Fetch::answer;
  // Held fetches are dropped unanswered, as a store that never answers.
  w.held_fetches.clear();
  w.fetches = 0;
}

void set_access(Entity entity, Access access) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.access[platform::event_store::entity_index(entity)] = access;
}

void set_reply(Entity entity, Reply reply) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.reply[platform::event_store::entity_index(entity)] = reply;
}

int prompts(Entity entity) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  return w.prompts[platform::event_store::entity_index(entity)];
}

int answer_held(bool granted) {
  auto& w = store_world();
  std::vector<std::pair<Entity, std::function<void(bool)>>> held;
  {
    std::lock_guard lock(w.mu);
    // Taking the whole batch under the lock means each request is answered once; one that arrives
    // later waits for the next call.
    held.swap(w.held);
    // All statuses are set before the first completion starts, so none of them can see a status
    // still undecided by this answer.
    for (const auto& [entity, done] : held)
      w.access[platform::event_store::entity_index(entity)] = granted ? Access::full : Access::denied;
  }
  for (auto& [entity, done] : held) platform::event_store::answer_on_thread(std::move(done), {granted});
  return static_cast<int>(held.size());
}

int live_stores() { return store_world().live.load(); }

uint64_t add_calendar(std::optional<std::string> title, bool changeable) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  const uint64_t handle = w.next_handle++;
  w.calendars.push_back(Calendar{handle, std::move(title), changeable});
  return handle;
}

// Events on this calendar stay stored and read as being on none.
void remove_calendar(uint64_t handle) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  std::erase_if(w.calendars, [&](const Calendar& c) { return c.handle == handle; });
}

// The handle is not checked; one that matches no calendar reads as no default.
void set_default_calendar(std::optional<uint64_t> handle) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.default_calendar = handle;
}

// Unlike save_event(), this makes up no id: an event added without one stays without one. The
// scripted save failure does not apply here either.
uint64_t add_event(Event event, std::optional<uint64_t> calendar) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  event.handle = w.next_handle++;
  event.calendar.reset();
  w.events.push_back({std::move(event), calendar});
  return w.events.back().event.handle;
}

std::vector<Event> events() {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  std::vector<Event> out;
  for (const auto& stored : w.events) out.push_back(platform::event_store::read_locked(w, stored));
  return out;
}

void fail_saves(std::optional<std::string> description) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.save_failure = std::move(description);
}

void fail_removes(std::optional<std::string> description) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.remove_failure = std::move(description);
}

uint64_t add_list(std::optional<std::string> title) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  const uint64_t handle = w.next_handle++;
  // Lists share the Calendar type with calendars but are always added as changeable.
  w.lists.push_back(Calendar{handle, std::move(title), true});
  return handle;
}

void remove_list(uint64_t handle) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  std::erase_if(w.lists, [&](const Calendar& c) { return c.handle == handle; });
}

void set_default_list(std::optional<uint64_t> handle) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.default_list = handle;
}

// Replaces a drop still pending. Expects walks of 1 or more, because reminder_lists() lowers the
// count before comparing it with 0.
void drop_list_after_walks(uint64_t handle, int walks) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.drop_after_walks.emplace(handle, walks);
}

std::string add_reminder(Reminder reminder, std::optional<uint64_t> list) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  reminder.id = "reminder-" + std::to_string(w.next_handle++);
  reminder.list.reset();
  w.reminders.push_back({std::move(reminder), list});
  return w.reminders.back().reminder.id;
}

std::vector<Reminder> reminders() {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  std::vector<Reminder> out;
  for (const auto& stored : w.reminders) out.push_back(platform::event_store::read_reminder_locked(w, stored));
  return out;
}

// Affects later fetches only; those already held wait for answer_held_fetches().
void set_fetch(Fetch fetch) {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  w.fetch = fetch;
}

int answer_held_fetches() {
  auto& w = store_world();
  decltype(w.held_fetches) held;
  {
    std::lock_guard lock(w.mu);
    // Swapped out under the lock, so a completion that fetches again while fetches are held joins
    // a new batch and is not answered by this call.
    held.swap(w.held_fetches);
  }
  for (auto& [done, matched] : held)
    std::thread([done = std::move(done), matched = std::move(matched)]() mutable {
      done(std::move(matched));
    }).detach();
  return static_cast<int>(held.size());
}

int fetches() {
  auto& w = store_world();
  std::lock_guard lock(w.mu);
  return w.fetches;
}

}  // namespace platform::stand_in::event_store
