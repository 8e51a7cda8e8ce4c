/*
 * Runs AppleScript through osascript and reads its answer: arguments builds the list, run hands it
 * to actions::run, outcome turns the finished run into text or an error, and table cuts such text
 * into rows.
 */
#include "common/applescript.h"

#include "common/helpers.h"
#include "common/programs.h"

namespace actions::applescript {
namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = s.find(sep);
    // Empty fields are kept, and an empty string gives one empty part.
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

velk::Result<std::vector<std::string>> arguments(std::string_view script, const std::vector<std::string>& values) {
  if (!values.empty() && values.front().starts_with('-'))
    return velk::Err{"a value handed to AppleScript may not begin with \"-\""};
  std::vector<std::string> args{"-e", std::string(script)};
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

velk::Result<Ran> run(std::string_view script, const std::vector<std::string>& values,
                      std::chrono::milliseconds limit) {
  auto args = arguments(script, values);
  if (!args.ok()) return velk::Err{args.error()};
  return actions::run(programs::osascript(), args.value(), limit);
}

bool not_authorized(std::string_view err) {
  return err.find("-1743") != std::string_view::npos || err.find("Not authorized") != std::string_view::npos;
}

std::string automation(std::string_view app) { return "automation:" + std::string(app); }

velk::Result<std::string> outcome(const Ran& ran, std::string_view refusal) {
  if (ran.ok) return ran.out;
  // Checked before the general error, so that the caller gets its own refusal word rather than
  // osascript's text.
  if (not_authorized(ran.err)) return velk::Err{std::string(refusal)};
  return velk::Err{clip(ran.err, 200)};
}

std::vector<std::vector<std::string>> table(std::string_view out) {
  // The line break follows the last row separator, so it has to go first. Without the check for
  // empty output, split would give one row with one empty field.
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.ends_with(kRowSeparator)) out.remove_suffix(1);
  std::vector<std::vector<std::string>> rows;
  if (out.empty()) return rows;
  for (auto& row : split(out, kRowSeparator)) rows.push_back(split(row, kFieldSeparator));
  return rows;
}

}  // namespace actions::applescript
