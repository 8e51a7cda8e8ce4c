/*
 * Trims and shortens text, and gives the home folder as a string or an error.
 */
#include "common/helpers.h"

#include "platform/home.h"
#include "util/text.h"

namespace actions {

std::string clip(std::string_view text, size_t max) {
  const std::string_view trimmed = velk::text::trim(text);
  const std::string_view kept = velk::text::first_scalars(trimmed, max);
  if (kept.size() == trimmed.size()) return std::string(trimmed);
  // The ellipsis comes on top of `max`: "abcdef" with 3 gives "abc" and the ellipsis.
  return std::string(kept) + "\u2026";
}

velk::Result<std::string> home() {
  auto dir = platform::home_dir();
  if (!dir) return velk::Err{"this Mac has no home folder set"};
  return dir->string();
}

}  // namespace actions
