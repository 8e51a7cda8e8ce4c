/*
 * Builds argument lists for Spotlight searches and splits the printed answer into paths. Nothing
 * is run here; the caller passes the list on.
 */
#include "common/spotlight.h"

#include <fmt/format.h>

namespace actions::spotlight {

std::vector<std::string> named(const std::string& folder, const std::string& text) {
  return {"-onlyin", folder, "-name", text};
}

velk::Result<std::vector<std::string>> matching(const std::string& folder, const std::string& text) {
  // Of the texts given here, this one alone stands as an argument by itself; in named it follows
  // "-name".
  if (text.starts_with('-')) return velk::Err{"a Spotlight search may not begin with \"-\""};
  return std::vector<std::string>{"-onlyin", folder, text};
}

std::vector<std::string> at_least(const std::string& folder, uint64_t bytes) {
  // For 1000 bytes the query reads "kMDItemFSSize >= 1000".
  return {"-onlyin", folder, fmt::format("kMDItemFSSize >= {}", bytes)};
}

std::vector<std::string> changed_within(const std::string& folder, uint64_t seconds) {
  return {"-onlyin", folder, fmt::format("kMDItemFSContentChangeDate >= $time.now(-{})", seconds)};
}

std::vector<std::string> screenshots_within(uint64_t seconds) {
  return {fmt::format("kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-{})", seconds)};
}

std::vector<std::string> paths(std::string_view out) {
  std::vector<std::string> found;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (!line.empty()) found.emplace_back(line);
    // The last line may lack a line feed; substr has then already taken the whole rest.
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return found;
}

}  // namespace actions::spotlight
