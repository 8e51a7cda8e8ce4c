#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/home.h"
#include "util/errors.h"
#include "util/fd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A base directory variable counts only when it holds an absolute path.
std::optional<fs::path> base(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> under(const char* variable, const char* fallback, std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  if (auto b = base(variable)) return *b / identifier;
  auto h = home_dir();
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

std::optional<fs::path> private_runtime_dir() {
  auto runtime = base("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  struct stat st {};
  if (::lstat(runtime->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Another user's folder, or one others may enter, is no private folder.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return runtime;
}

velk::Result<fs::path> private_temp_dir(std::string_view name) {
  const fs::path path = base("TMPDIR").value_or("/tmp") / name;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return velk::Err{velk::errno_text(errno)};
  // Whoever made it, it is used only when it is this user's and no one
  // else's; a link there is never followed.
  velk::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return velk::Err{velk::errno_text(errno)};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return velk::Err{velk::errno_text(errno)};
  if (st.st_uid != ::getuid()) return velk::Err{"it belongs to another user"};
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return velk::Err{velk::errno_text(errno)};
  return path;
}

}  // namespace platform
