#include "platform/folders.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A base directory variable counts only when it holds an absolute path.
std::optional<fs::path> base(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> under(const char* variable, const char* fallback, std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  if (auto b = base(variable)) return *b / identifier;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback / identifier;
}

}  // namespace

fs::path app_data_dir(const fs::path& home, std::string_view identifier) {
  if (auto b = base("XDG_DATA_HOME")) return *b / identifier;
  return home / ".local/share" / identifier;
}

std::optional<fs::path> app_data_dir(std::string_view identifier) {
  return under("XDG_DATA_HOME", ".local/share", identifier);
}

std::optional<fs::path> app_cache_dir(std::string_view identifier) {
  return under("XDG_CACHE_HOME", ".cache", identifier);
}

std::optional<fs::path> app_log_dir(std::string_view identifier) {
  return under("XDG_STATE_HOME", ".local/state", identifier);
}

}  // namespace platform
