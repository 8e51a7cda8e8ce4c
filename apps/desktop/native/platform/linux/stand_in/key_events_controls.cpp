/*
 * Plays typed events to the registered key monitors, and scripts and reads back the keys the
 * program posts. Monitors and posting are separate shared states, each with its own mutex.
 */
#include "platform/linux/stand_in/key_events.h"

namespace platform::stand_in {
namespace {

size_t count(bool global) {
  auto& m = world::monitors();
  std::lock_guard lock(m.mu);
  size_t n = 0;
  for (const auto& [id, monitor] : m.all) n += monitor.global == global;
  return n;
}

}  // namespace

void type_key(const KeyEvent& event, bool into_this_program) {
  // The type picks a bit of the 64-bit mask, so only 0 to 63 can be shifted; other types reach no
  // monitor.
  if (event.type < 0 || event.type >= 64) return;
  std::vector<std::shared_ptr<const KeyHandler>> handlers;
  {
    auto& m = world::monitors();
    std::lock_guard lock(m.mu);
    for (const auto& [id, monitor] : m.all) {
      // Typed into this program, an event skips the global monitors; typed elsewhere, it skips the
      // local ones.
      if (monitor.global == into_this_program) continue;
      if (monitor.mask & (uint64_t{1} << event.type)) handlers.push_back(monitor.handler);
    }
  }
  // Called after the lock is released, so a handler may take it; the shared pointers keep each
  // handler alive meanwhile.
  for (const auto& h : handlers) (*h)(event);
}

void refuse_key_monitors(bool local, bool global) {
  auto& m = world::monitors();
  std::lock_guard lock(m.mu);
  m.refuse_local = local;
  m.refuse_global = global;
}

size_t local_key_monitors() { return count(false); }
size_t global_key_monitors() { return count(true); }

std::vector<PostedKey> posted_keys() {
  auto& p = world::posting();
  std::lock_guard lock(p.mu);
  return p.posted;
}

void clear_posted_keys() {
  auto& p = world::posting();
  std::lock_guard lock(p.mu);
  p.posted.clear();
}

void fail_event_source(bool on) {
  auto& p = world::posting();
  std::lock_guard lock(p.mu);
  p.source_fails = on;
}

void fail_key_events(bool on) {
  auto& p = world::posting();
  std::lock_guard lock(p.mu);
  p.events_fail = on;
}

void on_key_posted(std::function<void(const PostedKey&)> hook) {
  auto& p = world::posting();
  std::lock_guard lock(p.mu);
  p.hook = hook ? std::make_shared<const std::function<void(const PostedKey&)>>(std::move(hook)) : nullptr;
}

}  // namespace platform::stand_in
