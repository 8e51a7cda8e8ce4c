#pragma once
// The screen commands' bodies that need the app handle (its states or its
// clock); the others are the modules' own functions, named by their rows.
#include <cstddef>
#include <optional>
#include <string>

#include "screen/field.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace screen {

// Blocking work (off the main thread).
std::optional<field::FieldText> mac_watch_field(tk::App& app);
std::optional<std::string> mac_read_watched(tk::App& app);
velk::Result<void> mac_remove_watched(tk::App& app, size_t start, size_t length, std::string expected);

// Main thread.
std::string insert_text(tk::App& app, std::string text);
void mac_watch_clipboard(tk::App& app, bool on);

}  // namespace screen
