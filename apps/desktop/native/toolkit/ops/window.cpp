// plugin:window: reads of the app's window records, and the few changes a
// page may make to its window.
#include <fmt/format.h>

#include "toolkit/ops/call.h"
#include "toolkit/ops/geometry.h"

namespace tk::ops {
namespace {

// A read of one window.
using Read = std::function<Json(const WindowInfo&)>;

// Adds the facility prefix and looks the window up afresh at each call, so read gets a current
// record and runs only when the window exists. An unknown label is an error even for reads whose
// answer is fixed.
void add_read(Declarations& ops, const std::string& name, Read read) {
  add(ops, "plugin:window|" + name, [read = std::move(read)](const Call& call) -> Answer {
    TK_LET(window, target_window(call));
    return read(window);
  });
}

Json position(const WindowInfo& w) { return position_json(w.x, w.y, scale_of(w)); }
// The record knows no frame: inner and outer coincide.
Json size(const WindowInfo& w) { return size_json(w.width, w.height, scale_of(w)); }

Json monitors() {
  Json out = Json::array();
  for (const auto& s : platform::screens()) out.push_back(monitor_json(s));
  return out;
}

// Answers null for a window that is on no screen, whereas scale_of falls back to the main screen's
// scale.
Answer current_monitor(const Call& call) {
  TK_LET(window, target_window(call));
  auto screen = screen_of(window, platform::screens());
  return screen ? monitor_json(*screen) : Json();
}

Answer primary_monitor(const Call&) {
  const auto screens = platform::screens();
  // The first screen is the main one; front() on an empty list would be undefined, hence the test.
  return screens.empty() ? Json() : monitor_json(screens.front());
}

// The point is in physical pixels; each screen is taken at its own scale, the
// main screen first.
Answer monitor_from_point(const Call& call) {
  TK_LET(x, call.number("x"));
  TK_LET(y, call.number("y"));
  // Order matters because areas scaled on their own can overlap. A main screen 1440 points wide at
  // scale 2 covers x from 0 to 2880, and a neighbour starting at 1440 with scale 1 begins at 1440,
  // so x = 2000 can lie in both and goes to the main screen.
  for (const auto& s : platform::screens()) {
    if (x >= s.x * s.scale && x < (s.x + s.width) * s.scale && y >= s.y * s.scale && y < (s.y + s.height) * s.scale)
      return monitor_json(s);
  }
  return Json();
}

Answer cursor_position(const Call&) {
  const auto screens = platform::screens();
  const auto at = platform::pointer();
  // The pointer is in points and needs the scale of the screen under it; if no screen holds it,
  // the main screen's scale stands, or 1 without screens.
  double scale = screens.empty() ? 1.0 : screens.front().scale;
  for (const auto& s : screens) {
    // The far edges are excluded, so a pointer on the border between two screens belongs to just
    // one of them.
    if (at.x >= s.x && at.x < s.x + s.width && at.y >= s.y && at.y < s.y + s.height) {
      scale = s.scale;
      break;
    }
  }
  // Not rounded, unlike window positions: 100.25 points at scale 2 are answered as 200.5.
  return Json{{"x", at.x * scale}, {"y", at.y * scale}};
}

// Plain labels here, where the webview facility answers with an object for each one.
Answer get_all_windows(const Call& call) {
  Json out = Json::array();
  for (const auto& label : call.app.window_labels()) out.push_back(label);
  return out;
}

// position: {x, y} in physical pixels, as outer_position answers them.
Answer set_position(const Call& call) {
  TK_LET(window, target_window(call));
  TK_LET(to, call.object("position"));
  TK_LET(x, call.number("x", to, "position"));
  TK_LET(y, call.number("y", to, "position"));
  // The scale of the screen the window is on before the move. Dividing by it undoes what
  // position_json does: x = 300 at scale 2 is passed on as 150 points.
  const double scale = scale_of(window);
  VELK_TRY(call.app.set_position(window.config.label, x / scale, y / scale));
  return Json();
}

Answer toggle_maximize(const Call& call) {
  TK_LET(window, target_window(call));
  // The label comes from the record found, so a call that names no window acts on the caller's
  // own.
  VELK_TRY(call.app.toggle_maximized(window.config.label));
  return Json();
}

}  // namespace

// Reads of one window go through add_read under their short names; operations that need the call
// itself, or no window at all, are added with the full name.
void declare_window(Declarations& ops) {
  add_read(ops, "activity_name", [](const WindowInfo&) { return Json(); });
  add_read(ops, "scene_identifier", [](const WindowInfo&) { return Json(); });
  // A fixed answer, not read from the window or the system.
  add_read(ops, "theme", [](const WindowInfo&) { return Json("light"); });
  add_read(ops, "title", [](const WindowInfo& w) { return Json(w.config.title); });
  // Works from the screens as they are at the moment of the call, so the answer can change when
  // the window moves to another screen.
  add_read(ops, "scale_factor", [](const WindowInfo& w) { return Json(scale_of(w)); });
  add_read(ops, "inner_position", position);
  add_read(ops, "outer_position", position);
  add_read(ops, "inner_size", size);
  add_read(ops, "outer_size", size);
  add_read(ops, "is_always_on_top", [](const WindowInfo& w) { return Json(w.always_on_top); });
  add_read(ops, "is_closable", [](const WindowInfo&) { return Json(true); });
  add_read(ops, "is_decorated", [](const WindowInfo& w) { return Json(w.config.decorations); });
  add_read(ops, "is_enabled", [](const WindowInfo&) { return Json(true); });
  add_read(ops, "is_focused", [](const WindowInfo& w) { return Json(w.focused); });
  add_read(ops, "is_fullscreen", [](const WindowInfo& w) { return Json(w.fullscreen); });
  // The record has no flag of its own for this, so it follows resizable: a window of fixed size
  // answers false to both.
  add_read(ops, "is_maximizable", [](const WindowInfo& w) { return Json(w.config.resizable); });
  add_read(ops, "is_maximized", [](const WindowInfo& w) { return Json(w.maximized); });
  add_read(ops, "is_minimizable", [](const WindowInfo&) { return Json(true); });
  add_read(ops, "is_minimized", [](const WindowInfo& w) { return Json(w.minimized); });
  add_read(ops, "is_resizable", [](const WindowInfo& w) { return Json(w.config.resizable); });
  add_read(ops, "is_visible", [](const WindowInfo& w) { return Json(w.visible); });
  // Nothing to drag without a display; the backend moves the window itself.
  add_read(ops, "start_dragging", [](const WindowInfo&) { return Json(); });
  // Wrapped because monitors takes no call and returns plain Json, while add wants a function from
  // a call to an Answer.
  add(ops, "plugin:window|available_monitors", [](const Call&) -> Answer { return monitors(); });
  add(ops, "plugin:window|current_monitor", current_monitor);
  add(ops, "plugin:window|primary_monitor", primary_monitor);
  add(ops, "plugin:window|monitor_from_point", monitor_from_point);
  add(ops, "plugin:window|cursor_position", cursor_position);
  add(ops, "plugin:window|get_all_windows", get_all_windows);
  add(ops, "plugin:window|set_position", set_position);
  add(ops, "plugin:window|internal_toggle_maximize", toggle_maximize);
}

}  // namespace tk::ops
