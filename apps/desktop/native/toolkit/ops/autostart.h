#pragma once
// Launch at login: on Linux a per-user XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/{identifier}.desktop.
#include <string>
#include <string_view>

#include "util/result.h"

namespace tk::ops {

// The entry's text: the program by its absolute path, with no arguments.
std::string desktop_entry(std::string_view name, std::string_view program);

// Where the entry lives for this identifier.
velk::Result<std::string> autostart_file(std::string_view identifier);

}  // namespace tk::ops
