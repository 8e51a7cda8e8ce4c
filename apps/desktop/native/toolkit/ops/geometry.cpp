/*
 * Finds the window a call is about, picks the screen it is on and turns logical points into
 * physical pixels for JSON. scale_of asks the platform for the screens and lets screen_of choose
 * among them by shared area; the JSON builders multiply by the scale they are handed and round.
 * Nothing is kept between calls, so a changed screen layout shows in the next answer.
 */
#include "toolkit/ops/geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tk::ops {
namespace {

int64_t pixels(double points, double scale) {
  const double v = points * scale;
  // A screen the system describes oddly must not become undefined behaviour.
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  // Rounds to the nearest whole pixel: 100.5 points at scale 1.5 make 150.75, so 151.
  return static_cast<int64_t>(std::llround(v));
}

// Length two spans share: 0 to 100 and 80 to 200 share 20. Spans that are apart would give a
// negative length, so it is held at 0.
double overlap(double a, double a_len, double b, double b_len) {
  return std::max(0.0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

}  // namespace

velk::Result<WindowInfo> target_window(const Call& call) {
  TK_LET(label, call.target_label());
  auto window = call.app.window(label);
  if (!window) return velk::Err{fmt::format("window not found: {}", label)};
  return std::move(*window);
}

std::optional<platform::Screen> screen_of(const WindowInfo& window, const std::vector<platform::Screen>& screens) {
  std::optional<platform::Screen> best;
  double best_area = 0;
  for (const auto& s : screens) {
    const double area = overlap(window.x, window.width, s.x, s.width) * overlap(window.y, window.height, s.y, s.height);
    // Strictly greater, so the earlier screen wins a tie and a shared area of 0 picks none.
    if (area > best_area) {
      best_area = area;
      best = s;
    }
  }
  return best;
}

double scale_of(const WindowInfo& window) {
  const auto screens = platform::screens();
  if (auto s = screen_of(window, screens)) return s->scale;
  return screens.empty() ? 1.0 : screens.front().scale;
}

Json position_json(double x, double y, double scale) { return Json{{"x", pixels(x, scale)}, {"y", pixels(y, scale)}}; }

Json size_json(double width, double height, double scale) {
  return Json{{"width", pixels(width, scale)}, {"height", pixels(height, scale)}};
}

Json monitor_json(const platform::Screen& s) {
  return Json{{"name", s.name},
              {"size", size_json(s.width, s.height, s.scale)},
              {"position", position_json(s.x, s.y, s.scale)},
              {"workArea",
               {{"position", position_json(s.visible_x, s.visible_y, s.scale)},
                {"size", size_json(s.visible_width, s.visible_height, s.scale)}}},
              {"scaleFactor", s.scale}};
}

}  // namespace tk::ops
