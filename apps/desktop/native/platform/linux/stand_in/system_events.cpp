// The poster of system-defined events as the tests see it: it keeps what it
// was given.
#include "platform/linux/stand_in/system_events.h"

#include <mutex>

namespace platform {

namespace {

struct Posted {
  std::mutex mu;
  std::vector<SystemEvent> events;
  std::optional<size_t> makeable;  // events that can still be made; nothing: all
  size_t lock_chords = 0;
};

Posted& posted() {
  static auto* p = new Posted;
  return *p;
}

}  // namespace

bool post_system_event(const SystemEvent& event) {
  auto& p = posted();
  std::lock_guard lock(p.mu);
  if (p.makeable) {
    if (*p.makeable == 0) return false;
    --*p.makeable;
  }
  p.events.push_back(event);
  return true;
}

bool post_lock_chord() {
  auto& p = posted();
  std::lock_guard lock(p.mu);
  if (p.makeable) {
    if (*p.makeable < 2) return false;
    *p.makeable -= 2;
  }
  ++p.lock_chords;
  return true;
}

namespace stand_in {

size_t posted_lock_chords() {
  std::lock_guard lock(posted().mu);
  return posted().lock_chords;
}

std::vector<SystemEvent> posted_system_events() {
  std::lock_guard lock(posted().mu);
  return posted().events;
}

void reset_system_events(std::optional<size_t> makeable) {
  std::lock_guard lock(posted().mu);
  posted().events.clear();
  posted().makeable = makeable;
  posted().lock_chords = 0;
}

}  // namespace stand_in

}  // namespace platform
