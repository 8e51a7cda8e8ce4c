/*
 * Reads and resets the shared record of posted system events under its mutex; the list returned is
 * a copy that later posts leave unchanged.
 */
#include "platform/linux/stand_in/system_events.h"

#include "platform/linux/system_events_world.h"

namespace platform::stand_in {

std::vector<SystemEvent> posted_system_events() {
  auto& s = world::system_events();
  std::lock_guard lock(s.mu);
  return s.posted;
}

void reset_system_events(std::optional<size_t> makeable) {
  auto& s = world::system_events();
  std::lock_guard lock(s.mu);
  s.posted.clear();
  s.makeable = makeable;
}

}  // namespace platform::stand_in
