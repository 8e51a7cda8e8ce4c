#pragma once
// Test controls of the power sources: what the system reports, and its
// change notice, which runs the watchers on the calling thread.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/power_sources.h"

namespace platform::stand_in {

// Nothing: no power-source information. Starts as no sources at all.
void set_power_sources(std::optional<std::vector<std::optional<PowerDescription>>> sources);
// The next watches are refused while set.
void refuse_power_watch(bool on);
void notify_power_change();
size_t power_watchers();
// Sources and refusal back to the start; the watchers stay (the program's
// own, set up once).
void reset_power_sources();

}  // namespace platform::stand_in
