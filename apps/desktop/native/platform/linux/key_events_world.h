#pragma once
// The in-memory key monitors and posted keys, which the stand-in's controls
// drive and read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/key_events.h"

namespace platform::world {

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

// Never destroyed, as the ones below: threads still running at exit may use them.
Monitors& monitors();

struct PostedKey {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool down = false;
  bool operator==(const PostedKey&) const = default;
};

struct Posting {
  std::mutex mu;
  std::vector<PostedKey> posted;
  bool source_fails = false, events_fail = false;
  std::shared_ptr<const std::function<void(const PostedKey&)>> hook;
};

Posting& posting();

}  // namespace platform::world
