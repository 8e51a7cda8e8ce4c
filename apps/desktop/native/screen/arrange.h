#pragma once
// Other apps' windows: where they are, the usable areas of the displays, and
// moving a window. Frames are in the Accessibility space: points, origin at
// the top-left corner of the main display, y growing downward.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/arrange.h"
#include "platform/accessibility.h"
#include "screen/records.h"
#include "toolkit/command.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace arrange {

void to_json(tk::Json& j, const Rect& r);

// One window of a visible regular app.
struct AppWindow {
  std::string app;
  std::optional<std::string> bundle_id;
  Rect frame;
};
void to_json(tk::Json& j, const AppWindow& w);

struct WindowPlace {
  std::string app;
  Rect frame;
  std::vector<Rect> displays;
};
void to_json(tk::Json& j, const WindowPlace& p);

// The kinds of a two-number Accessibility value.
enum class Kind { Point = 1, Size = 2 };

// The focused window of the app, else its main window, with a messaging
// timeout of 0.25 s. Errors: "{name} cannot be reached." and
// "{name} has no window to move.".
velk::Result<platform::ax::Element> window_of(const platform::RunningApp& app, const std::string& name);
// True only for a readable boolean that is true.
bool flag(const platform::ax::Element& element, std::string_view name);
// The point or size value's two numbers, or nothing.
std::optional<std::pair<double, double>> pair(const platform::ax::Element& element, std::string_view name, Kind kind);
// True when the attribute was set to the point or size.
bool set_pair(const platform::ax::Element& element, std::string_view name, Kind kind, double a, double b);

// One window per visible regular app (not this program's), at most 20.
velk::Result<std::vector<AppWindow>> layout();
// The usable area of every display, the main one first; main thread only.
std::vector<Rect> displays();
velk::Result<WindowPlace> read(std::optional<std::string> name, std::vector<Rect> displays);
velk::Result<std::string> place(std::optional<std::string> name, Rect frame);

// The commands' bodies.
velk::Result<std::vector<AppWindow>> mac_window_layout();
velk::Result<WindowPlace> mac_window_place(tk::App& app, std::optional<std::string> name);
velk::Result<std::string> mac_move_window(std::optional<std::string> name, Rect frame);

}  // namespace arrange
