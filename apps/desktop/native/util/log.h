#pragma once
// The program's log: lines on standard error, one whole line per call, the
// part that speaks in brackets first ("[notch] could not be created: ...").
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velk {

// Writes `text` and a newline as one line; lines from different threads never
// mix. Nothing is added in front of `text`.
void log_line(std::string_view text);

// "[part] message".
template <class... Args>
void log(std::string_view part, fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format("[{}] {}", part, fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace velk
