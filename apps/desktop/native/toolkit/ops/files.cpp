/*
 * Reads, appends to and replaces whole files and creates chains of folders, returning system
 * failures as errno text. Reading and appending open the file first and then check its type on the
 * descriptor, so the file checked is the one used.
 */
#include "toolkit/ops/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/fd.h"

namespace tk::ops {
namespace {

// Call this directly after the failing system call, before anything else can change errno.
velk::Err last_error() { return velk::Err{velk::errno_text(errno)}; }

velk::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take only part of the data: if 4 of 10 bytes went out, the loop goes on with the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Close errors count: they may be the write's.
velk::Result<void> close(velk::Fd& fd) {
  if (const int e = fd.close()) return velk::Err{velk::errno_text(e)};
  return {};
}

}  // namespace

velk::Result<void> write_whole_file(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  // There must be a folder part and a name after the last slash.
  if (slash == std::string::npos || slash + 1 == path.size()) return velk::Err{velk::errno_text(EISDIR)};
  return velk::write_file_atomically(path, data, {.mode = mode});
}

velk::Result<void> append_to_file(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW refuses a link at the last part of the path. The mode matters only when the file is
  // created.
  velk::Fd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return velk::Err{"not a regular file"};
  VELK_TRY(write_all(out.get(), data));
  return close(out);
}

velk::Result<std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the type
  // check then refuses it.
  velk::Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return velk::Err{velk::errno_text(EISDIR)};
  if (!S_ISREG(st.st_mode)) return velk::Err{"not a regular file"};
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof(buf));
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
  // Starts after the leading slash: "/a/b" makes "/a", then "/a/b". With a doubled slash `end`
  // equals `at`, and the empty part is skipped.
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      const std::string prefix = path.substr(0, end);
      if (::mkdir(prefix.c_str(), mode) != 0) {
        const int error = errno;
        struct stat st {};
        if (error != EEXIST) return velk::Err{velk::errno_text(error)};
        // stat follows links, so an existing link to a folder is accepted, while a plain file in
        // the way gives ENOTDIR.
        if (::stat(prefix.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return velk::Err{velk::errno_text(ENOTDIR)};
      }
    }
    at = end + 1;
  }
  return {};
}

}  // namespace tk::ops
