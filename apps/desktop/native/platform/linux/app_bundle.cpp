#include <sys/stat.h>

#include <mutex>

#include "platform/app_bundle.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

struct Override {
  std::mutex mu;
  bool set = false;
  std::optional<fs::path> executable;
};

// Never destroyed: the installer may still ask at exit.
Override& override_state() {
  static auto* o = new Override;
  return *o;
}

}  // namespace

void stand_in::set_running_executable(std::optional<fs::path> executable) {
  auto& o = override_state();
  std::lock_guard lock(o.mu);
  o.set = true;
  o.executable = std::move(executable);
}

void stand_in::reset_running_executable() {
  auto& o = override_state();
  std::lock_guard lock(o.mu);
  o.set = false;
  o.executable.reset();
}

std::optional<fs::path> running_executable() {
  {
    auto& o = override_state();
    std::lock_guard lock(o.mu);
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
  if (::lstat((folder / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return folder;
}

}  // namespace platform
