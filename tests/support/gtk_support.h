#pragma once
// Helpers of the tests that need a display: a private Xvfb server, the GLib
// loop run until something holds, and scripts run in a page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "toolkit/command.h"
#include "util/result.h"

namespace gtk_support {

// Opens a display for this process: a private Xvfb (when Xvfb is installed),
// else the one in DISPLAY. Nothing, with the reason, when none can be had.
std::optional<std::string> open_display();

// Skips the test, with the reason, when there is no display.
#define VELK_NEEDS_DISPLAY()                                                              \
  do {                                                                                    \
    if (auto why = ::gtk_support::open_display()) GTEST_SKIP() << "no display: " << *why; \
  } while (0)

// The X display name tests run on (":N").
std::string display_name();

// A folder of this process's own, removed when it exits; the XDG folders of
// GTK and WebKit lie in it.
std::filesystem::path scratch_dir();

// Runs the GLib loop (and with it the app's main-thread queue) until `done`
// holds or `limit` passes; answers whether it holds.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = testing_support::kEventBound);
// Runs the loop for a while.
void pump_for(std::chrono::milliseconds d);

// Runs `body` as an async function in the page world of the view's top
// frame (its arguments, when given, as a JSON object of named values) and
// answers its value as JSON, or the script's error.
velk::Result<tk::Json> run_js(WebKitWebView* view, const std::string& body, const tk::Json& args = tk::Json::object(),
                              std::chrono::milliseconds limit = testing_support::kEventBound);

// invoke(name, args) through the page's bridge: {ok, value} or {ok: false,
// error}.
tk::Json invoke(WebKitWebView* view, const std::string& name, const tk::Json& args = tk::Json::object());

// Waits until the view has committed a page at `uri` and finished loading.
bool wait_loaded(WebKitWebView* view, const std::string& uri,
                 std::chrono::milliseconds limit = testing_support::kEventBound);

// What the X server holds for a mapped window: the atoms of its
// _NET_WM_STATE, sorted, and the rectangles of its input shape.
std::vector<std::string> wm_state(GtkWindow* window);
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
std::vector<Box> input_shape(GtkWindow* window);

// The top-level windows of the display that are on screen, as
// "{title} {width}x{height}", sorted.
std::vector<std::string> shown_windows();

}  // namespace gtk_support
