/*
 * Places a panel at the top of a screen, centred on the notch if there is one, and lets it take
 * the pointer only over an interactive area. The creation step builds the window, starts a
 * periodic pointer watcher and observes screen changes. Placing picks a screen, measures it, moves
 * the window, then stores the frame and geometry in the shared NotchState and emits the geometry.
 * The watcher tests the pointer against the stored frame and area. Frame, area and geometry each
 * have their own mutex, and placing does nothing off the main thread.
 */
#include "shell/notch.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "shell/panel.h"
#include "util/log.h"
#include "util/periodic.h"

namespace shell {

void from_json(const tk::Json& j, Rect& r) {
  r = Rect{j.at("x").get<double>(), j.at("y").get<double>(), j.at("width").get<double>(), j.at("height").get<double>()};
}

void to_json(tk::Json& j, const NotchGeometry& g) {
  j = tk::Json::object();
  j["hasNotch"] = g.has_notch;
  j["notchWidth"] = g.notch_width;
  j["notchHeight"] = g.notch_height;
  j["menuBarHeight"] = g.menu_bar_height;
  j["panelWidth"] = g.panel_width;
  j["panelHeight"] = g.panel_height;
}

}  // namespace shell

namespace notch {
namespace {

// Each axis counts one edge and not the other, so a point on the border of two adjoining screens
// belongs to one of them. With screens at x 0 to 1440 and 1440 to 2880, x = 1440 is on the second.
bool holds(const platform::Screen& s, platform::Point p) {
  // The space runs downwards, so the bottom edge is y + height.
  return s.x <= p.x && p.x < s.x + s.width && s.y < p.y && p.y <= s.y + s.height;
}

void watch_pointer(tk::App& app, const std::shared_ptr<shell::NotchState>& state) {
  std::optional<Rect> frame, area;
  {
    std::lock_guard lock(state->frame_mu);
    frame = state->frame;
  }
  {
    std::lock_guard lock(state->interactive_mu);
    area = state->interactive;
  }
  // Until both a frame and an area are stored, the pointer counts as outside and clicks pass
  // through.
  const bool now = frame && area && over(*frame, *area, platform::pointer());
  const bool before = state->pointer_over.exchange(now);

  // The panel takes the pointer exactly while it is over the area. Until
  // the toolkit has applied that, each pass asks again (one request at a
  // time).
  const bool pass = !now;
  // The exchange stands last so that the flag is raised only when a request really follows; raised
  // earlier, it could stay up with nothing to lower it.
  if (state->passes_clicks.load() != pass && app.has_window("notch") && !state->change_asked.exchange(true)) {
    auto asked = app.post_to_main([&app, state, pass] {
      // Recorded only on success: after a failure the two values still differ, and a later pass
      // asks again.
      if (app.set_ignores_pointer("notch", pass).ok()) state->passes_clicks = pass;
      state->change_asked = false;
    });
    // The closure that lowers the flag will not run if it was not posted, so it is lowered here.
    if (!asked.ok()) state->change_asked = false;
  }
  // Sent on a change only, not on each pass.
  if (before != now) (void)app.emit_to("notch", "velkos://notch-pointer", now);
}

void place_soon(tk::App& app) {
  if (app.on_main_thread()) {
    if (app.has_window("notch")) (void)place(app);
    return;
  }
  (void)app.post_to_main([&app] {
    if (app.has_window("notch")) (void)place(app);
  });
}

}  // namespace

std::optional<platform::Screen> screen_for(const std::vector<platform::Screen>& screens,
                                           const std::optional<platform::Screen>& main, platform::Point pointer) {
  // The pointer's screen comes first, then the main screen, then the first listed; no value means
  // there are no screens.
  for (const auto& s : screens)
    if (holds(s, pointer)) return s;
  if (main) return main;
  if (!screens.empty()) return screens.front();
  return std::nullopt;
}

Placement measure(const platform::Screen& s) {
  const double left = s.aux_left_width, right = s.aux_right_width, inset = s.safe_area_top;
  // The notch is what the two side areas leave over: 1512 wide with 663 on each side gives 186.
  const double notch_width = s.width - left - right;
  const double menu_bar = std::max(0.0, s.visible_y - s.y);
  const bool has_notch = left > 0 && inset > 0 && notch_width > 0;

  Placement p;
  double centre = 0;
  if (has_notch) {
    p.geometry.notch_width = notch_width;
    p.geometry.notch_height = inset;
    // Counted from the left area, so the centre is right even if the sides differ: 0 + 663 + 186 /
    // 2 = 756.
    centre = s.x + left + notch_width / 2;
  } else {
    p.geometry.notch_width = kPlainNotchWidth;
    p.geometry.notch_height = menu_bar > 0 ? std::min(menu_bar, kPlainNotchHeight) : kPlainNotchHeight;
    centre = s.x + s.width / 2;
  }
  p.geometry.menu_bar_height = menu_bar;
  p.geometry.panel_width = std::min(s.width, kMaxWidth);
  p.geometry.panel_height = std::min(s.height, kMaxHeight);
  p.geometry.has_notch = has_notch;

  const double width = p.geometry.panel_width;
  double x = centre - width / 2;
  // Keeps the panel on the screen: a centre of 200 with a 600 wide panel gives -100, which becomes
  // the screen's left edge at 0. The width never exceeds the screen's, so the right-hand limit
  // cannot push it back past the left.
  if (x < s.x) x = s.x;
  if (x > s.x + s.width - width) x = s.x + s.width - width;
  p.frame = Rect{x, s.y, width, p.geometry.panel_height};
  return p;
}

bool over(const Rect& frame, const Rect& area, platform::Point pointer) {
  // `area` is relative to the panel and the pointer to the screen: with the frame at x 400, a
  // pointer at 450 is 50 inside the panel.
  const double lx = pointer.x - frame.x, ly = pointer.y - frame.y;
  return area.x <= lx && lx <= area.x + area.width && area.y <= ly && ly <= area.y + area.height;
}

std::optional<Rect> usable_area(const std::optional<Rect>& rect) {
  if (!rect) return std::nullopt;
  for (double v : {rect->x, rect->y, rect->width, rect->height})
    if (!std::isfinite(v)) return std::nullopt;
  // An empty area must go, since `over` counts both edges and would still match a point on it.
  if (!(rect->width > 0 && rect->height > 0)) return std::nullopt;
  return rect;
}

velk::Result<void> create(tk::App& app) {
  VELK_TRY(panel::build(app, panel::window("notch", "notch.html", "Velk", kMaxWidth, kMaxHeight, true), kLevel,
                        panel::kFloatingPanel));
  // Every click passes through until the pointer is over the island.
  VELK_TRY(app.set_ignores_pointer("notch", true));
  auto state = app.state<shell::NotchState>();
  // Matches the call just made, so the watcher asks for nothing until the pointer enters the area.
  if (state) state->passes_clicks = true;
  (void)place(app);
  if (app.on_main_thread()) (void)app.order_front("notch");

  if (state) {
    auto watcher = velk::Periodic::start(
        "notch-pointer", kPointerEvery, velk::Periodic::First::AfterInterval,
        [&app, state] {
          watch_pointer(app, state);
          return true;
        },
        app.clock());
    if (watcher.ok()) {
      // The teardown step owns the watcher and ends it, because its callback holds a reference to
      // the app. The screen observer below is removed for the same reason.
      app.on_teardown([w = std::move(watcher).value()]() mutable { w.reset(); });
    } else {
      velk::log("notch", "the pointer watcher did not start: {}", watcher.error());
    }
  }
  const uint64_t observer = platform::observe_screen_changes([&app] { place_soon(app); });
  app.on_teardown([observer] { platform::remove_screen_observer(observer); });
  return {};
}

std::optional<NotchGeometry> place(tk::App& app) {
  if (!app.on_main_thread()) return std::nullopt;
  const auto screen = screen_for(platform::screens(), platform::main_screen(), platform::pointer());
  if (!screen) return std::nullopt;
  const Placement p = measure(*screen);
  const auto window = app.window("notch");
  if (!window) return std::nullopt;
  const Rect current{window->x, window->y, window->width, window->height};
  if (current != p.frame) {
    // A frame the toolkit cannot take (an oddly described screen) is a
    // placement that did not reach the panel.
    const tk::Frame frame{p.frame.x, p.frame.y, p.frame.width, p.frame.height};
    // Leaving here keeps the stored frame and geometry as they were, still describing the last
    // placement that worked.
    if (!app.set_frame("notch", frame).ok()) return std::nullopt;
  }
  if (auto state = app.state<shell::NotchState>()) {
    {
      // This lock is released before the geometry lock is taken, so the two are never held
      // together, and neither is held during the emit.
      std::lock_guard lock(state->frame_mu);
      state->frame = p.frame;
    }
    std::lock_guard lock(state->geometry_mu);
    state->geometry = p.geometry;
  }
  (void)app.emit_to("notch", "velkos://notch-geometry", tk::Json(p.geometry));
  return p.geometry;
}

void watch_pointer(tk::App& app) {
  if (auto state = app.state<shell::NotchState>()) watch_pointer(app, state);
}

NotchGeometry geometry(tk::App& app) {
  auto state = app.state<shell::NotchState>();
  if (!state) return {};
  std::lock_guard lock(state->geometry_mu);
  return state->geometry;
}

std::optional<NotchGeometry> present(tk::App& app) {
  if (!app.has_window("notch")) return std::nullopt;
  auto placed = place(app);
  // Off the main thread `place` has already answered nothing, so the window is neither moved nor
  // raised.
  if (app.on_main_thread()) (void)app.order_front("notch");
  return placed;
}

void set_interactive(tk::App& app, std::optional<Rect> area) {
  auto state = app.state<shell::NotchState>();
  if (!state) return;
  std::lock_guard lock(state->interactive_mu);
  // No value clears the area, and the next watcher pass then treats the pointer as outside.
  state->interactive = area;
}

}  // namespace notch

namespace notch {

tk::Json notch_geometry(tk::App& app) { return tk::Json(geometry(app)); }

tk::Json notch_present(tk::App& app) {
  auto placed = present(app);
  return placed ? tk::Json(*placed) : tk::Json(nullptr);
}

// An unusable rectangle clears the area instead of leaving the earlier one in force.
void notch_set_interactive(tk::App& app, std::optional<Rect> rect) { set_interactive(app, usable_area(rect)); }

}  // namespace notch
