#pragma once
// The screen commands' bodies, with their arguments as C++ values. The
// asynchronous ones are the blocking work itself; their rows run them on
// the blocking pool.
#include <cstddef>
#include <string>

#include "toolkit/command.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace screen {

// Blocking work (off the main thread).
tk::Json mac_front_app();
tk::Json mac_context(bool pointer);
tk::Json fn_key_usage();
tk::Json mac_watch_field(tk::App& app);
tk::Json mac_read_watched(tk::App& app);
velk::Result<tk::Json> mac_remove_watched(tk::App& app, size_t start, size_t length, std::string expected);

// Main thread.
std::string insert_text(tk::App& app, std::string text);
void copy_text(std::string text);
bool press_return();
void request_accessibility();
tk::Json mac_clipboard();
void mac_watch_clipboard(tk::App& app, bool on);

}  // namespace screen
