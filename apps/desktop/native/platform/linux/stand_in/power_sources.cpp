// The power sources as the tests set them.
#include "platform/linux/stand_in/power_sources.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

// Keeps one process-wide list of power sources behind a mutex: the program reads and watches it,
// the tests replace it. Setting a list runs no watcher; that takes a separate notify_power_change,
// after which a watcher that calls power_sources gets the list set before.
struct PowerWorld {
  std::mutex mu;
  std::optional<std::vector<std::optional<PowerDescription>>> sources = std::vector<std::optional<PowerDescription>>{};
  bool refuse = false;
  std::vector<std::shared_ptr<const std::function<void()>>> watchers;
};

PowerWorld& power_world() {
  static auto* w = new PowerWorld;
  return *w;
}

}  // namespace

std::optional<std::vector<std::optional<PowerDescription>>> power_sources() {
  std::lock_guard lock(power_world().mu);
  return power_world().sources;
}

bool watch_power_sources(std::function<void()> changed) {
  std::lock_guard lock(power_world().mu);
  // A refused watcher is dropped, not kept for later, and leaves the count unchanged.
  if (power_world().refuse) return false;
  power_world().watchers.push_back(std::make_shared<const std::function<void()>>(std::move(changed)));
  return true;
}

namespace stand_in {

void set_power_sources(std::optional<std::vector<std::optional<PowerDescription>>> sources) {
  std::lock_guard lock(power_world().mu);
  power_world().sources = std::move(sources);
}

void refuse_power_watch(bool on) {
  std::lock_guard lock(power_world().mu);
  power_world().refuse = on;
}

void notify_power_change() {
  // The watchers are copied under the lock and run after it is released, since one that calls
  // power_sources would otherwise deadlock on the mutex. A watcher added during the run is first
  // called at the next notice.
  std::vector<std::shared_ptr<const std::function<void()>>> watchers;
  {
    std::lock_guard lock(power_world().mu);
    watchers = power_world().watchers;
  }
  for (const auto& w : watchers) (*w)();
}

size_t power_watchers() {
  std::lock_guard lock(power_world().mu);
  return power_world().watchers.size();
}

void reset_power_sources() {
  std::lock_guard lock(power_world().mu);
  power_world().sources = std::vector<std::optional<PowerDescription>>{};
  power_world().refuse = false;
}

}  // namespace stand_in

}  // namespace platform
