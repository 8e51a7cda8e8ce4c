/*
 * Reads and changes the position and size of other apps' windows through the accessibility
 * interface. Layout, read and place check the accessibility grant first, then go through
 * window_of, which turns a running app into one window element; the attribute helpers work on that
 * element. Frames use the same top-left desktop space as the displays. The display areas are read
 * on the main thread, so mac_window_place posts that read there and waits for the answer before it
 * looks at the window.
 */
#include "screen/arrange.h"

#include <cmath>
#include <memory>

#include "platform/permissions.h"
#include "platform/screens.h"
#include "toolkit/app.h"
#include "util/one_shot.h"

namespace arrange {

namespace ax = platform::ax;

namespace {

// In seconds, for each message to an app, so that a hung app holds a call up only briefly.
constexpr float kMessageTimeout = 0.25f;
constexpr size_t kMostWindows = 20;
constexpr double kSmallest = 100;
constexpr auto kDisplaysWait = std::chrono::seconds(2);

const char* const kNoGrant =
    "Velk cannot move windows until Accessibility is on (System Settings \u203a Privacy & Security \u203a "
    "Accessibility).";

// A failed read, a missing value, a value of another type and a null element all come out as
// nothing, so callers need a single test.
std::optional<ax::Element> element_of(const ax::Read& r) {
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  if (const auto* e = std::get_if<ax::Element>(&*r.value); e && *e) return *e;
  return std::nullopt;
}

std::optional<Rect> frame_of(const ax::Element& window) {
  auto position = pair(window, "AXPosition", Kind::Point);
  auto size = pair(window, "AXSize", Kind::Size);
  if (!position || !size) return std::nullopt;
  return Rect{position->first, position->second, size->first, size->second};
}

}  // namespace

void to_json(tk::Json& j, const Rect& r) {
  j = tk::Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
}

void to_json(tk::Json& j, const AppWindow& w) {
  j = tk::Json::object();
  j["app"] = w.app;
  j["bundleId"] = w.bundle_id ? tk::Json(*w.bundle_id) : tk::Json(nullptr);
  j["frame"] = w.frame;
}

void to_json(tk::Json& j, const WindowPlace& p) {
  j = tk::Json::object();
  j["app"] = p.app;
  j["frame"] = p.frame;
  j["displays"] = p.displays;
}

// The timeout belongs to one element, so it is set on the app and again on its window.
// AXManualAccessibility asks apps that build their accessibility tree on demand, such as Electron
// ones, to build it; the result is dropped because other apps may refuse the attribute.
velk::Result<ax::Element> window_of(const platform::RunningApp& app, const std::string& name) {
  auto element = ax::application(app.pid);
  if (!element || !*element) return velk::Err{name + " cannot be reached."};
  (void)ax::set_messaging_timeout(*element, kMessageTimeout);
  (void)ax::set_attribute(*element, "AXManualAccessibility", ax::Boolean{true});
  auto window = element_of(ax::copy_attribute(*element, "AXFocusedWindow"));
  // An app may report no focused window and still have a main one.
  if (!window) window = element_of(ax::copy_attribute(*element, "AXMainWindow"));
  if (!window) return velk::Err{name + " has no window to move."};
  (void)ax::set_messaging_timeout(*window, kMessageTimeout);
  return std::move(*window);
}

// False also stands for an attribute that cannot be read, so a window that does not report
// AXFullScreen is handled as not being in full screen.
bool flag(const ax::Element& element, std::string_view name) {
  auto r = ax::copy_attribute(element, name);
  if (r.error != ax::Error::Success || !r.value) return false;
  const auto* b = std::get_if<ax::Boolean>(&*r.value);
  return b && b->value;
}

// The value must have the type that `kind` names: a size read under Kind::Point gives nothing.
std::optional<std::pair<double, double>> pair(const ax::Element& element, std::string_view name, Kind kind) {
  auto r = ax::copy_attribute(element, name);
  if (r.error != ax::Error::Success || !r.value) return std::nullopt;
  if (kind == Kind::Point) {
    if (const auto* p = std::get_if<ax::Point>(&*r.value)) return std::pair{p->x, p->y};
  } else if (const auto* s = std::get_if<ax::Size>(&*r.value)) {
    return std::pair{s->width, s->height};
  }
  return std::nullopt;
}

bool set_pair(const ax::Element& element, std::string_view name, Kind kind, double a, double b) {
  const ax::Value value = kind == Kind::Point ? ax::Value(ax::Point{a, b}) : ax::Value(ax::Size{a, b});
  return ax::set_attribute(element, name, value) == ax::Error::Success;
}

velk::Result<std::vector<AppWindow>> layout() {
  if (!platform::accessibility_trusted()) return velk::Err{kNoGrant};
  std::vector<AppWindow> windows;
  const pid_t own = platform::own_pid();
  for (const auto& app : platform::running_apps()) {
    if (app.activation_policy != 0 || app.hidden || app.pid == own || !app.name) continue;
    auto window = window_of(app, *app.name);
    // An app that cannot be reached or has no window is passed over, so it does not fail the whole
    // layout.
    if (!window.ok()) continue;
    if (flag(window.value(), "AXMinimized") || flag(window.value(), "AXFullScreen")) continue;
    auto frame = frame_of(window.value());
    // A NaN size is not at least 100 either.
    if (!frame || !(frame->width >= kSmallest) || !(frame->height >= kSmallest)) continue;
    windows.push_back({*app.name, app.bundle_id, *frame});
    // Counts the windows kept, at most one per app; skipped apps do not use up the limit.
    if (windows.size() == kMostWindows) break;
  }
  return windows;
}

std::vector<Rect> displays() {
  // The screens' header already uses the top-left space.
  std::vector<Rect> out;
  // The visible area leaves out the menu bar and the Dock: a 1440 by 900 screen with only a
  // 25-point menu bar gives y 25 and height 875.
  for (const auto& s : platform::screens())
    out.push_back({s.visible_x, s.visible_y, s.visible_width, s.visible_height});
  return out;
}

velk::Result<WindowPlace> read(std::optional<std::string> name, std::vector<Rect> displays) {
  if (!platform::accessibility_trusted()) return velk::Err{kNoGrant};
  auto found = app_named(name);
  if (!found.ok()) return velk::Err{found.error()};
  auto window = window_of(found.value().app, found.value().name);
  if (!window.ok()) return velk::Err{window.error()};
  auto position = pair(window.value(), "AXPosition", Kind::Point);
  if (!position) return velk::Err{"Its window has no position."};
  auto size = pair(window.value(), "AXSize", Kind::Size);
  if (!size) return velk::Err{"Its window has no size."};
  return WindowPlace{
      found.value().name, {position->first, position->second, size->first, size->second}, std::move(displays)};
}

velk::Result<std::string> place(std::optional<std::string> name, Rect frame) {
  if (!platform::accessibility_trusted()) return velk::Err{kNoGrant};
  // Written as negated comparisons so that a NaN size is refused too; a width of 99.5 fails and
  // 100 passes.
  if (!(frame.width >= kSmallest) || !(frame.height >= kSmallest) || !std::isfinite(frame.x) || !std::isfinite(frame.y))
    return velk::Err{"That is not somewhere a window can go."};
  auto found = app_named(name);
  if (!found.ok()) return velk::Err{found.error()};
  const std::string& shown = found.value().name;
  auto window = window_of(found.value().app, shown);
  if (!window.ok()) return velk::Err{window.error()};
  const auto& w = window.value();
  if (flag(w, "AXFullScreen")) return velk::Err{shown + " is in full screen; it has to leave full screen first."};
  if (flag(w, "AXMinimized")) (void)ax::set_attribute(w, "AXMinimized", ax::Boolean{false});
  // The position is written again after the size because an app may shift or constrain its window
  // while resizing; that last write's result is not counted.
  const bool moved = set_pair(w, "AXPosition", Kind::Point, frame.x, frame.y);
  const bool sized = set_pair(w, "AXSize", Kind::Size, frame.width, frame.height);
  (void)set_pair(w, "AXPosition", Kind::Point, frame.x, frame.y);
  // Either write being accepted is enough, so a window of fixed size that only moves still counts
  // as moved.
  if (!moved && !sized) return velk::Err{shown + " would not let its window move."};
  return "Moved " + shown + ".";
}

velk::Result<std::vector<AppWindow>> mac_window_layout() { return layout(); }

velk::Result<WindowPlace> mac_window_place(tk::App& app, std::optional<std::string> name) {
  velk::OneShot<std::vector<Rect>> channel;
  // Off the main thread the task sends an empty list instead of reading the screens, so the
  // waiting side still gets an answer.
  auto asked = app.post_to_main(
      [&app, send = channel.sender()] { send(app.on_main_thread() ? displays() : std::vector<Rect>{}); });
  if (!asked.ok()) return velk::Err{asked.error()};
  auto got = channel.wait_for(*app.clock(), kDisplaysWait);
  if (!got) return velk::Err{"The displays did not answer."};
  return read(std::move(name), std::move(*got));
}

velk::Result<std::string> mac_move_window(std::optional<std::string> name, Rect frame) {
  return place(std::move(name), frame);
}

}  // namespace arrange
