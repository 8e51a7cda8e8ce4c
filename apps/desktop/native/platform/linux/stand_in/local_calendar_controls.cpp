/*
 * Moves the test's clock on into the local calendar's shared state.
 */
#include "platform/linux/stand_in/local_calendar.h"

#include "platform/linux/local_calendar_world.h"

namespace platform::stand_in {

void use_zone_clock(std::shared_ptr<velk::Clock> clock) { world::use_zone_clock(std::move(clock)); }

}  // namespace platform::stand_in
