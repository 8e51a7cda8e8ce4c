#pragma once
// The records of windows and panels, and the events the backend reports.
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// The toolkit's own scheme, from which the panels load their pages.
inline constexpr std::string_view kAssetScheme = "velk";
inline constexpr std::string_view kAssetOrigin = "velk://localhost";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page the window opens with
  double width = 800;
  double height = 600;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool resizable = true;
  bool background_throttling = true;
  bool minimizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool transparent = false;          // the window and its web view draw nothing of their own
  bool accepts_first_mouse = false;  // a click on an inactive window reaches the page at once
};

// A rectangle in the desktop space: the top-left corner and the size, in
// logical points.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// A kind of panel: a window that can be clicked without bringing the app
// forward. Registered once per name.
struct PanelClass {
  std::string name;
  bool can_become_key = false;  // may take the keyboard
  bool can_become_main = false;
};

struct WindowInfo {
  WindowConfig config;
  std::string url;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  double x = 0, y = 0;           // outer position, logical points
  double width = 0, height = 0;  // inner size, logical points
  std::string panel_class;       // empty: an ordinary window
  int level = 0;                 // the window level; 0 is the normal one
  bool ignores_pointer = false;  // clicks pass through to what lies underneath
  bool in_captures = true;       // shown in screenshots, recordings and screen sharing
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Blurred, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  double x = 0, y = 0;           // Moved: the outer top-left corner, logical points
  double width = 0, height = 0;  // Resized: the inner size, logical points
};

struct RunEvent {
  enum class Kind { Ready, Opened, ExitRequested, Reopen, Exit };
  Kind kind = Kind::Ready;
  std::vector<std::string> urls;  // Opened
  int status = 0;                 // Exit
};

}  // namespace tk
