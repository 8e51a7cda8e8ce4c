/*
 * Takes the home folder from HOME, and only when it holds an absolute path.
 */
#include "platform/home.h"

#include <cstdlib>

namespace platform {

std::optional<std::filesystem::path> home_dir() {
  const char* value = std::getenv("HOME");
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace platform
