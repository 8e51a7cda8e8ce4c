/*
 * Keeps key monitors and posted key presses in two process-wide records, each under its own mutex.
 * Monitors are added and removed by identifier, and a key press is recorded as a down and an up
 * event, each shown to a hook if one is set.
 */
#include "platform/key_events.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/key_events_world.h"

namespace platform {

world::Monitors& world::monitors() {
  static auto* m = new Monitors;
  return *m;
}

world::Posting& world::posting() {
  static auto* p = new Posting;
  return *p;
}

namespace {

std::optional<uint64_t> add(bool global, uint64_t mask, KeyHandler handler) {
  auto& m = world::monitors();
  std::lock_guard lock(m.mu);
  if (global ? m.refuse_global : m.refuse_local) return std::nullopt;
  // Identifiers count up and are not used again, so removing one twice does no harm.
  const uint64_t id = m.next++;
  m.all.emplace(id, world::Monitor{global, mask, std::make_shared<const KeyHandler>(std::move(handler))});
  return id;
}

}  // namespace

std::optional<uint64_t> add_local_key_monitor(uint64_t mask, KeyHandler handler) {
  return add(false, mask, std::move(handler));
}

std::optional<uint64_t> add_global_key_monitor(uint64_t mask, KeyHandler handler) {
  return add(true, mask, std::move(handler));
}

void remove_key_monitor(uint64_t id) {
  auto& m = world::monitors();
  std::lock_guard lock(m.mu);
  m.all.erase(id);
}

bool post_key_press(uint16_t virtual_key, uint64_t flags) {
  auto& p = world::posting();
  std::shared_ptr<const std::function<void(const world::PostedKey&)>> hook;
  {
    std::lock_guard lock(p.mu);
    if (p.source_fails || p.events_fail) return false;
    // The copy keeps the hook alive for both events even if it is replaced meanwhile.
    hook = p.hook;
  }
  for (bool down : {true, false}) {
    const world::PostedKey key{virtual_key, flags, down};
    {
      std::lock_guard lock(p.mu);
      p.posted.push_back(key);
    }
    // Called without the lock, so the hook may itself use the posting record.
    if (hook) (*hook)(key);
  }
  return true;
}

}  // namespace platform
