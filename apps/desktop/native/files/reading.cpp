/*
 * Opens a file by path, checks that it is a regular one, and reads it up to a limit. read_regular
 * chains the two steps: open_regular yields a descriptor or an empty Fd, and read_capped may
 * return one byte more than the cap, which read_regular takes as "too large" and turns into
 * nothing.
 */
#include "files/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files::reading {

velk::Fd open_regular(const std::string& path, bool no_follow) {
  if (path.find('\0') != std::string::npos) return velk::Fd();
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the type can be
  // checked.
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that will be read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return velk::Fd();
  return fd;
}

std::optional<std::string> read_capped(int fd, uint64_t cap) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<uint64_t>(st.st_size, cap + 1)));
  char buf[1 << 16];
  while (out.size() <= cap) {
    // With a cap of 10 this asks for at most 11 bytes in total; the eleventh proves the file is
    // larger without reading the rest.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap + 1 - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> read_regular(const std::string& path, uint64_t cap, bool no_follow) {
  velk::Fd fd = open_regular(path, no_follow);
  if (!fd) return std::nullopt;
  auto bytes = read_capped(fd.get(), cap);
  if (!bytes || bytes->size() > cap) return std::nullopt;
  return bytes;
}

}  // namespace files::reading
