#pragma once
// What a backend (headless, GTK) draws for the application handle.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/menu.h"
#include "toolkit/window.h"
#include "util/result.h"

namespace tk {

class App;

struct TrayConfig {
  std::string id;
  std::string icon_png;  // PNG bytes
  bool icon_as_template = false;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

// What a backend draws. Every call comes from the main thread, after the
// handle's own checks.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  // Called once by the handle that owns the backend, before anything else; a
  // backend that reports window events, menu clicks or pages' calls keeps it.
  virtual void attach(App& app) { (void)app; }
  virtual velk::Result<void> create_window(const WindowConfig& config) = 0;
  virtual velk::Result<void> show(const std::string& label) = 0;
  virtual velk::Result<void> focus(const std::string& label) = 0;
  virtual velk::Result<void> hide(const std::string& label) = 0;
  virtual velk::Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // (x, y): the outer top-left corner, logical points.
  virtual velk::Result<void> set_position(const std::string& label, double x, double y) = 0;
  virtual velk::Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  virtual velk::Result<void> set_accessory_policy() = 0;
  virtual velk::Result<void> set_tray(const TrayConfig& config) = 0;
  // Panels.
  virtual velk::Result<void> register_panel_class(const PanelClass& panel_class) = 0;
  // Makes the window a non-activating panel of a registered class at `level`:
  // floating, on every Space and over full-screen apps, left out of window
  // cycling, without shadow, not opaque and left out of captures.
  virtual velk::Result<void> make_panel(const std::string& label, const std::string& panel_class, int level) = 0;
  virtual velk::Result<void> set_frame(const std::string& label, const Frame& frame) = 0;
  // To the front without activating the app and without taking the keyboard.
  virtual velk::Result<void> order_front(const std::string& label) = 0;
  virtual velk::Result<void> set_ignores_pointer(const std::string& label, bool ignores) = 0;
  virtual velk::Result<void> set_in_captures(const std::string& label, bool shown) = 0;
  // May be called from any thread.
  virtual velk::Result<void> emit(const std::string& label, const std::string& event, const std::string& payload) = 0;
  // Runs `app.drain_main_queue()` whenever woken, until `app.exit_requested()`.
  virtual void run_loop(App& app) = 0;
  // Wakes the loop from any thread.
  virtual void wake() = 0;
};

}  // namespace tk
