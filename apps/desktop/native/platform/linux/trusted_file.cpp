#include "platform/linux/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::trusted {
namespace {

// A descriptor closed at the end of its scope.
struct Held {
  int fd = -1;
  explicit Held(int f) : fd(f) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Opened missing(std::string why) { return {-1, std::move(why)}; }

std::string failed(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Why `what` may not be trusted, or nothing when it may: it belongs to the
// person or root, and no one else can write to it (but to a folder with the
// sticky bit, where they may only add what is theirs).
std::string refusal(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return what + " belongs to user " + std::to_string(st.st_uid);
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if ((st.st_mode & S_IWOTH) && !sticky_folder) return what + " can be written by anyone";
  if ((st.st_mode & S_IWGRP) && !sticky_folder) return what + " can be written by its group";
  return {};
}

// What stands at `name` in `dir`, when it is not the folder or file wanted.
std::string not_wanted(int dir, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return shown + " is a link";
  return failed(shown, err);
}

}  // namespace

Opened open(const std::string& path) {
  if (path.empty() || path.front() != '/') return missing(path + " is not an absolute path");
  Held dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return missing(failed("/", errno));
  std::string walked = "/";
  size_t at = 0;
  for (;;) {
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return missing(failed(walked, errno));
    if (!S_ISDIR(st.st_mode)) return missing(walked + " is not a folder");
    if (auto why = refusal(st, walked); !why.empty()) return missing(std::move(why));

    while (at < path.size() && path[at] == '/') ++at;
    const size_t end = path.find('/', at);
    const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (name.empty() || name == "." || name == "..") return missing(path + " is not a plain path to a file");
    const std::string shown = walked + (walked.size() > 1 ? "/" : "") + name;

    if (end == std::string::npos || path.find_first_not_of('/', end) == std::string::npos) {
      if (end != std::string::npos) return missing(path + " names a folder");
      // Looked at before it is opened: opening a device or a FIFO may do
      // something, or wait.
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing(failed(shown, errno));
      if (S_ISLNK(st.st_mode)) return missing(shown + " is a link");
      if (!S_ISREG(st.st_mode)) return missing(shown + " is not a regular file");
      Held file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file.fd < 0) return missing(not_wanted(dir.fd, name, shown, errno));
      // The checks that count are made on what was opened.
      if (::fstat(file.fd, &st) != 0) return missing(failed(shown, errno));
      if (!S_ISREG(st.st_mode)) return missing(shown + " is not a regular file");
      if (auto why = refusal(st, shown); !why.empty()) return missing(std::move(why));
      return {file.release(), {}};
    }

    Held next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return missing(not_wanted(dir.fd, name, shown, errno));
    std::swap(dir.fd, next.fd);
    walked = shown;
    at = end + 1;
  }
}

}  // namespace platform::trusted
