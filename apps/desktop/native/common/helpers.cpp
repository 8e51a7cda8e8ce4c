#include "common/helpers.h"

#include <cstdlib>

#include "util/text.h"

namespace actions {

std::string clip(std::string_view text, size_t max) {
  const std::string_view trimmed = velk::text::trim(text);
  const std::string_view kept = velk::text::first_scalars(trimmed, max);
  if (kept.size() == trimmed.size()) return std::string(trimmed);
  return std::string(kept) + "\u2026";
}

velk::Result<std::string> home() {
  const char* value = std::getenv("HOME");
  if (!value || value[0] != '/') return velk::Err{"this Mac has no home folder set"};
  return std::string(value);
}

}  // namespace actions
