#pragma once
// Helpers for tests that work on real folder trees: a temporary folder that
// goes away, whole-file reads and writes, and running a check as an
// unprivileged user (root passes every permission check).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/scratch.h"
#include "util/tree.h"

namespace files_support {

namespace fs = std::filesystem;

// The program's own scratch folder, failing the test where it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk-test") : dir_(make(prefix)) {}
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const fs::path& rel) const { return dir_ / rel; }

 private:
  static velk::ScratchDir make(const std::string& prefix) {
    auto made = velk::ScratchDir::make(prefix + "-");
    if (!made.ok()) throw std::runtime_error("no temporary folder: " + made.error());
    return std::move(made).value();
  }
  velk::ScratchDir dir_;
};

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification (and access) time, to the nanosecond.
inline void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each entry of `folder`, hidden ones included: a file's bytes, where a link
// points, or that it is something else.
inline std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto status = fs::symlink_status(e.path());
    all[e.path().filename().string()] = fs::is_symlink(status)        ? "link to " + fs::read_symlink(e.path()).string()
                                        : fs::is_regular_file(status) ? read_file(e.path())
                                                                      : "(not a file)";
  }
  return all;
}

// The names in `folder` that end in ".tmp": what a whole-file write leaves
// behind when it fails to clean up.
inline std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// While it lives, no file of this process grows past `bytes`: writes beyond
// fail with EFBIG (the signal that would end the process is ignored). Root
// passes every permission check, so this is how tests make a write fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

inline constexpr uid_t kNobody = 65534;

// Runs `check` on a thread of its own that is user "nobody" when this process
// is root (as it is otherwise); answers what `check` answers, or 99 when the
// thread could not drop to "nobody". The raw system calls change the
// credentials of that thread only (glibc's wrappers would change every
// thread's); a forked child of this threaded process could deadlock instead.
inline int as_unprivileged(const std::function<int()>& check) {
  int status = 99;
  std::thread worker([&] {
    if (::geteuid() == 0 &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
         ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0))
      return;
    status = check();
  });
  worker.join();
  return status;
}

// Gives a tree to "nobody" (root only), so that the child above may use it.
inline void give_to_unprivileged(const fs::path& root) {
  if (::geteuid() != 0) return;
  if (::lchown(root.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
  }
}

}  // namespace files_support
