// What both the program and the tests compute from the display services.
#include "platform/screens.h"

namespace platform {

std::optional<DisplayBounds> display_under_pointer() {
  const auto at = event_pointer();
  if (!at) return std::nullopt;
  const auto displays = active_display_bounds();
  if (!displays) return std::nullopt;
  for (const auto& d : *displays)
    if (d.x <= at->x && at->x < d.x + d.width && d.y <= at->y && at->y < d.y + d.height) return d;
  return main_display_bounds();
}

}  // namespace platform
