/*
 * Finds the path of the running executable and decides whether the folder around it is a bundle
 * the program may replace, letting an override set under its mutex win over /proc.
 */
#include <sys/stat.h>

#include <mutex>

#include "platform/app_bundle.h"
#include "platform/linux/app_bundle_world.h"

namespace platform {
namespace fs = std::filesystem;

world::ExecutableOverride& world::override_state() {
  static auto* o = new ExecutableOverride;
  return *o;
}

std::optional<fs::path> running_executable() {
  {
    auto& o = world::override_state();
    std::lock_guard lock(o.mu);
    // Once `set` is true an empty `executable` is an answer too: nothing is returned and /proc is
    // not read.
    if (o.set) return o.executable;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> bundle_of(const fs::path& executable) {
  if (!executable.is_absolute()) return std::nullopt;
  fs::path folder = executable.parent_path();
  if (folder.empty() || folder == folder.root_path()) return std::nullopt;
  // A folder that merely holds the program (a build folder, ~/.local/bin) is
  // not the program's to replace.
  struct stat st {};
  // lstat does not follow links, so a marker that is a symbolic link does not count.
  if (::lstat((folder / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return folder;
}

}  // namespace platform
