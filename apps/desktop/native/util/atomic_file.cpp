#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/fd.h"

namespace velk {
namespace {

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTempTries = 8;

uint64_t random64() { return (static_cast<uint64_t>(::arc4random()) << 32) | ::arc4random(); }

// 0 or the errno.
int write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<WriteFailure> replace_file(const std::filesystem::path& path, std::string_view data,
                                         const WriteOptions& options) {
  using Step = WriteFailure::Step;
  const auto failed = [](Step step, int err) { return std::optional<WriteFailure>(WriteFailure{step, err}); };

  mode_t mode = options.mode & 07777;
  struct stat old {};
  const int found = options.mode_through_link ? ::stat(path.c_str(), &old) : ::lstat(path.c_str(), &old);
  if (found == 0) {
    if (S_ISDIR(old.st_mode)) return failed(Step::Replace, EISDIR);
    if (options.keep_mode && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  } else if (const int err = errno; err != ENOENT) {
    // Through a link that loops or leads where we may not look, there is no
    // old mode to keep; the link itself is still replaced.
    struct stat link {};
    const bool at_link = options.mode_through_link && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!at_link) return failed(Step::Write, err);
  }

  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().native();
  if (name.empty()) return failed(Step::Replace, EISDIR);

  const bool named = !options.temp.empty();
  std::filesystem::path temp = options.temp;
  Fd out;
  if (named) {
    out.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return failed(Step::Write, errno);
  }
  // A name of our own per write: the process id and a random part. A name
  // that is taken, whatever is there (a link included), is never opened.
  const auto next_random = options.random ? options.random : random64;
  for (int tries = 0; !out.ok(); ++tries) {
    temp = folder / fmt::format(".{}.{}.{:016x}.tmp", name.substr(0, 100), ::getpid(), next_random());
    out.reset(::open(temp.c_str(), kTempFlags, 0600));
    if (!out.ok() && (errno != EEXIST || tries + 1 >= kTempTries)) return failed(Step::Write, errno);
  }

  // The final mode before any byte goes in: a named file that was there
  // already may carry a wider one.
  int err = ::fchmod(out.get(), mode) != 0 ? errno : 0;
  if (!err) err = write_all(out.get(), data.data(), data.size());
  if (!err && ::fsync(out.get()) != 0) err = errno;
  if (const int closed = out.close(); !err) err = closed;
  Step step = Step::Write;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    step = Step::Replace;
  }
  if (err) {
    if (!named) ::unlink(temp.c_str());
    return failed(step, err);
  }
  return std::nullopt;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                   const WriteOptions& options) {
  if (auto failure = replace_file(path, data, options)) return Err{errno_text(failure->err)};
  return {};
}

bool replace_file_from_signal(const char* temp, const char* path, const char* data, size_t size) noexcept {
  ::unlink(temp);
  const int fd = ::open(temp, kTempFlags, 0600);
  if (fd < 0) return false;
  // A record that could not be flushed is still better than none.
  const bool ok = write_all(fd, data, size) == 0;
  ::fsync(fd);
  ::close(fd);
  if (ok && ::rename(temp, path) == 0) return true;
  ::unlink(temp);
  return false;
}

}  // namespace velk
