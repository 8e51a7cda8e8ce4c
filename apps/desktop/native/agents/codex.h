#pragma once
// Codex's configuration, handled as lines of text, never parsed as TOML: its
// top-level `notify` line and the string form in which the line names a path.
#include <optional>
#include <string>
#include <string_view>

namespace agents {

// The first line above the first table header whose key, before its first
// "=", is exactly "notify"; without its line ending.
std::optional<std::string> notify_line(std::string_view config);

// The path as a TOML basic string: backslashes doubled, then double quotes
// escaped, between double quotes.
std::string toml_string(std::string_view path);

}  // namespace agents
