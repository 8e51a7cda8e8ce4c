#pragma once
// Test controls of the local calendar.
#include <memory>

#include "util/clock.h"

namespace platform::stand_in {

// The clock by which the local calendar looks again, at most once a second,
// at the zone file it read; nullptr: the system's clock again.
void use_zone_clock(std::shared_ptr<velk::Clock> clock);

}  // namespace platform::stand_in
