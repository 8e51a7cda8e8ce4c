/*
 * Finds the notify line that stands above Codex's first table, and quotes a path for such a line.
 * Both work on plain text and keep no state.
 */
#include "agents/codex.h"

#include "agents/lines_with_endings.h"

namespace agents {
namespace {

constexpr std::string_view kBlank = " \t\r\n\f\v";

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<std::string> notify_line(std::string_view config) {
  for (const auto& each : lines_with_endings(config)) {
    const std::string_view line = each.text;
    const std::string_view lead = trimmed(line);
    if (!lead.empty() && lead.front() == '[') return std::nullopt;  // the first table begins
    // The whole key is compared, so "notify_x = 1" does not match. A line without "=" is compared
    // whole.
    if (trimmed(line.substr(0, line.find('='))) == "notify") return std::string(line);
  }
  return std::nullopt;
}

std::string toml_string(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    // For example a\b"c becomes "a\\b\"c".
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace agents
