// No calendar service is read on Linux yet: the store reports access as
// restricted for both kinds of item, so no work ever reaches its items.
#include <thread>

#include "platform/event_store.h"

namespace platform::event_store {

struct Store::State {};

Store::Store() : state_(std::make_unique<State>()) {}
Store::~Store() = default;

Access status(Entity) { return Access::restricted; }

void request_access(Store&, Entity, std::function<void(bool)> done) {
  std::thread([done = std::move(done)] { done(false); }).detach();
}

std::vector<Event> events_between(Store&, double, double) { return {}; }
std::optional<Calendar> default_calendar(Store&) { return std::nullopt; }
velk::Result<void> save_event(Store&, const Event&) { return velk::Err{"calendar"}; }
velk::Result<void> remove_event(Store&, const Event&) { return velk::Err{"calendar"}; }

std::vector<Calendar> reminder_lists(Store&) { return {}; }
std::optional<Calendar> default_reminder_list(Store&) { return std::nullopt; }

void fetch_reminders(Store&, const ReminderQuery&, std::function<void(std::optional<std::vector<Reminder>>)> done) {
  std::thread([done = std::move(done)] { done(std::nullopt); }).detach();
}

Item item_with_id(Store&, const std::string&) { return std::monostate{}; }
velk::Result<void> save_reminder(Store&, const Reminder&) { return velk::Err{"reminders"}; }

}  // namespace platform::event_store
