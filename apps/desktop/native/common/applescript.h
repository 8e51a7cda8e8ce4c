#pragma once
// How scripts go to /usr/bin/osascript: "-e" and a fixed script text, then
// the person's values only as separate arguments, which the script reads as
// `item n of argv`. Answers come back as rows separated by character 30 and
// fields separated by character 31.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run.h"
#include "util/result.h"

namespace actions::applescript {

inline constexpr char kRowSeparator = '\x1e';
inline constexpr char kFieldSeparator = '\x1f';

// osascript's argument list. osascript reads options until its first other
// argument, so a first value that begins with "-" is refused.
velk::Result<std::vector<std::string>> arguments(std::string_view script, const std::vector<std::string>& values);

// Runs the script through actions::run.
velk::Result<Ran> run(std::string_view script, const std::vector<std::string>& values, std::chrono::milliseconds limit);

// Whether osascript's error output says the app may not be automated
// (error -1743 or "Not authorized").
bool not_authorized(std::string_view err);

// The refusal word for an app: "automation:{app}".
std::string automation(std::string_view app);

// What a finished run comes to: its standard output when it succeeded;
// `refusal` when automation was refused; else the error output clipped to
// 200 characters.
velk::Result<std::string> outcome(const Ran& ran, std::string_view refusal);

// An answer split into rows and fields. The line break osascript ends its
// output with, and an empty last row, are not part of it.
std::vector<std::vector<std::string>> table(std::string_view out);

}  // namespace actions::applescript
