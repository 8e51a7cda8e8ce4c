/*
 * Hands out scratch paths and folders inside one private folder, which the first request of either
 * kind makes. A single static record holds that folder and the last number used, and both
 * functions keep its mutex locked throughout, so concurrent callers share one folder and get
 * different names.
 */
#include "common/scratch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace actions {

namespace {

struct Scratch {
  std::mutex mu;
  std::optional<velk::ScratchDir> dir;
  std::string error;
  uint64_t last_nanos = 0;
  bool any = false;
};

// Destroyed at exit, which removes the folder.
Scratch& scratch() {
  static Scratch s;
  return s;
}

// The private folder, made the first time; the error is the system's reason.
velk::Result<void> ensure_folder(Scratch& s) {
  if (!s.dir) {
    auto made = velk::ScratchDir::make("velk-scratch-");
    // A failure leaves the folder unset, so the next request tries again.
    if (!made.ok()) return velk::Err{made.error()};
    s.dir.emplace(std::move(made).value());
  }
  return {};
}

}  // namespace

velk::Result<velk::ScratchDir> scratch_folder(std::string_view kind) {
  auto& s = scratch();
  std::lock_guard lock(s.mu);
  if (auto made = ensure_folder(s); !made.ok()) return velk::Err{made.error()};
  return velk::ScratchDir::make("velkos-" + std::string(kind) + "-", s.dir->path());
}

velk::Result<std::string> scratch_path(std::string_view kind, std::string_view extension) {
  auto& s = scratch();
  std::lock_guard lock(s.mu);
  if (auto made = ensure_folder(s); !made.ok()) return velk::Err{made.error()};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint64_t nanos = count > 0 ? static_cast<uint64_t>(count) : 0;
  // Keeps names unique when the clock stands still or steps back: after 1000, a reading of 1000 or
  // 990 gives 1001.
  if (s.any && nanos <= s.last_nanos) nanos = s.last_nanos + 1;
  s.last_nanos = nanos;
  s.any = true;
  std::string name = "velkos-";
  name.append(kind).append("-").append(std::to_string(::getpid())).append("-").append(std::to_string(nanos));
  name.append(".").append(extension);
  // Only the name is made here; creating the file is left to whoever writes it.
  return (*s.dir / name).string();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace actions
