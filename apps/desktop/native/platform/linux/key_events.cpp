#include "platform/key_events.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Monitor {
  bool global = false;
  uint64_t mask = 0;
  std::shared_ptr<const KeyHandler> handler;
};

struct Monitors {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, Monitor> all;
  bool refuse_local = false;
  bool refuse_global = false;
};

Monitors& monitors() {
  static auto* m = new Monitors;
  return *m;
}

std::optional<uint64_t> add(bool global, uint64_t mask, KeyHandler handler) {
  auto& m = monitors();
  std::lock_guard lock(m.mu);
  if (global ? m.refuse_global : m.refuse_local) return std::nullopt;
  const uint64_t id = m.next++;
  m.all.emplace(id, Monitor{global, mask, std::make_shared<const KeyHandler>(std::move(handler))});
  return id;
}

size_t count(bool global) {
  auto& m = monitors();
  std::lock_guard lock(m.mu);
  size_t n = 0;
  for (const auto& [id, monitor] : m.all) n += monitor.global == global;
  return n;
}

}  // namespace

std::optional<uint64_t> add_local_key_monitor(uint64_t mask, KeyHandler handler) {
  return add(false, mask, std::move(handler));
}

std::optional<uint64_t> add_global_key_monitor(uint64_t mask, KeyHandler handler) {
  return add(true, mask, std::move(handler));
}

void remove_key_monitor(uint64_t id) {
  auto& m = monitors();
  std::lock_guard lock(m.mu);
  m.all.erase(id);
}

void stand_in::type_key(const KeyEvent& event, bool into_this_program) {
  if (event.type < 0 || event.type >= 64) return;
  std::vector<std::shared_ptr<const KeyHandler>> handlers;
  {
    auto& m = monitors();
    std::lock_guard lock(m.mu);
    for (const auto& [id, monitor] : m.all) {
      if (monitor.global == into_this_program) continue;
      if (monitor.mask & (uint64_t{1} << event.type)) handlers.push_back(monitor.handler);
    }
  }
  for (const auto& h : handlers) (*h)(event);
}

void stand_in::refuse_key_monitors(bool local, bool global) {
  auto& m = monitors();
  std::lock_guard lock(m.mu);
  m.refuse_local = local;
  m.refuse_global = global;
}

size_t stand_in::local_key_monitors() { return count(false); }
size_t stand_in::global_key_monitors() { return count(true); }

}  // namespace platform

#include "platform/linux/stand_in/key_posting.h"

namespace platform {
namespace {

struct Posting {
  std::mutex mu;
  std::vector<stand_in::PostedKey> posted;
  bool source_fails = false, events_fail = false;
  std::shared_ptr<const std::function<void(const stand_in::PostedKey&)>> hook;
};

Posting& posting() {
  static auto* p = new Posting;
  return *p;
}

}  // namespace

bool post_key_press(uint16_t virtual_key, uint64_t flags) {
  auto& p = posting();
  std::shared_ptr<const std::function<void(const stand_in::PostedKey&)>> hook;
  {
    std::lock_guard lock(p.mu);
    if (p.source_fails || p.events_fail) return false;
    hook = p.hook;
  }
  for (bool down : {true, false}) {
    const stand_in::PostedKey key{virtual_key, flags, down};
    {
      std::lock_guard lock(p.mu);
      p.posted.push_back(key);
    }
    if (hook) (*hook)(key);
  }
  return true;
}

std::vector<stand_in::PostedKey> stand_in::posted_keys() {
  std::lock_guard lock(posting().mu);
  return posting().posted;
}

void stand_in::clear_posted_keys() {
  std::lock_guard lock(posting().mu);
  posting().posted.clear();
}

void stand_in::fail_event_source(bool on) {
  std::lock_guard lock(posting().mu);
  posting().source_fails = on;
}

void stand_in::fail_key_events(bool on) {
  std::lock_guard lock(posting().mu);
  posting().events_fail = on;
}

void stand_in::on_key_posted(std::function<void(const PostedKey&)> hook) {
  std::lock_guard lock(posting().mu);
  posting().hook = hook ? std::make_shared<const std::function<void(const PostedKey&)>>(std::move(hook)) : nullptr;
}

}  // namespace platform
