// No system-defined events on Linux: the poster keeps what it was given.
#include "platform/linux/system_events_world.h"

namespace platform {

namespace world {
SystemEvents& system_events() {
  static auto* s = new SystemEvents;
  return *s;
}
}  // namespace world

bool post_system_event(const SystemEvent& event) {
  auto& s = world::system_events();
  std::lock_guard lock(s.mu);
  if (s.makeable) {
    if (*s.makeable == 0) return false;
    --*s.makeable;
  }
  s.posted.push_back(event);
  return true;
}

}  // namespace platform
