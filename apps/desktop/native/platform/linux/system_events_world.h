#pragma once
// The in-memory poster of system-defined events, which the stand-in's
// controls read.
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system_events.h"

namespace platform::world {

struct SystemEvents {
  std::mutex mu;
  std::vector<SystemEvent> posted;
  // Events that can still be made; nothing: every one.
  std::optional<size_t> makeable;
};

// Never destroyed.
SystemEvents& system_events();

}  // namespace platform::world
