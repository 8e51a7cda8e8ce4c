#pragma once
// Test controls of the system-defined events the program posts.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/system_events.h"

namespace platform::stand_in {

std::vector<SystemEvent> posted_system_events();
// How many lock chords were posted.
size_t posted_lock_chords();
// Only the next `n` events can be made (nothing: all of them; a lock chord
// takes two); also clears what was posted.
void reset_system_events(std::optional<size_t> makeable = std::nullopt);

}  // namespace platform::stand_in
