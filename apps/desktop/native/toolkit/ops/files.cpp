#include "toolkit/ops/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tk::ops {
namespace {

velk::Err last_error() { return velk::Err{system_error(errno)}; }

velk::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes on every path out; close errors count, as they may be the write's.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  velk::Result<void> close() {
    const int r = ::close(std::exchange(fd, -1));
    if (r != 0 && errno != EINTR) return last_error();
    return {};
  }
};

}  // namespace

std::string system_error(int error) { return std::error_code(error, std::generic_category()).message(); }

velk::Result<void> write_whole_file(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return velk::Err{system_error(EISDIR)};
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return velk::Err{system_error(EISDIR)};
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    return last_error();
  }

  // A name of our own per write, so two writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  Descriptor out;
  for (int tries = 0; out.fd < 0; ++tries) {
    temp = fmt::format("{}/.{}.{}.{}{:08x}.tmp", folder == "/" ? "" : folder, name.substr(0, 100), ::getpid(),
                       counter.fetch_add(1), ::arc4random());
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && (errno != EEXIST || tries > 8)) return last_error();
  }
  auto written = [&]() -> velk::Result<void> {
    VELK_TRY(write_all(out.fd, data));
    if (::fchmod(out.fd, mode) != 0) return last_error();
    if (::fsync(out.fd) != 0) return last_error();
    VELK_TRY(out.close());
    if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
    return {};
  }();
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

velk::Result<void> append_to_file(const std::string& path, std::string_view data, mode_t mode) {
  Descriptor out{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (out.fd < 0) return last_error();
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return velk::Err{"not a regular file"};
  VELK_TRY(write_all(out.fd, data));
  return out.close();
}

velk::Result<std::string> read_regular_file(const std::string& path) {
  Descriptor in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return last_error();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return velk::Err{system_error(EISDIR)};
  if (!S_ISREG(st.st_mode)) return velk::Err{"not a regular file"};
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

velk::Result<void> make_folders(const std::string& path, mode_t mode) {
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      const std::string prefix = path.substr(0, end);
      if (::mkdir(prefix.c_str(), mode) != 0) {
        const int error = errno;
        struct stat st {};
        if (error != EEXIST) return velk::Err{system_error(error)};
        if (::stat(prefix.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return velk::Err{system_error(ENOTDIR)};
      }
    }
    at = end + 1;
  }
  return {};
}

}  // namespace tk::ops
