#pragma once
// Windows and screens as pages see them: physical pixels, that is logical
// points times the scale of the screen the window is on.
#include <optional>
#include <vector>

#include "platform/screens.h"
#include "toolkit/app.h"
#include "toolkit/ops/call.h"

namespace tk::ops {

// The window the call names ("label", else the caller), or
// "window not found: {label}".
velk::Result<WindowInfo> target_window(const Call& call);

// The screen holding the largest part of the window; nothing when it is on
// none.
std::optional<platform::Screen> screen_of(const WindowInfo& window, const std::vector<platform::Screen>& screens);
// Its screen's scale, else the main screen's, else 1.
double scale_of(const WindowInfo& window);

Json position_json(double x, double y, double scale);
Json size_json(double width, double height, double scale);
Json monitor_json(const platform::Screen& screen);

}  // namespace tk::ops
