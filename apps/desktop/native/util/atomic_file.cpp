#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/fd.h"
#include "util/spawn_lock.h"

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
  const int dir = options.folder;

  mode_t mode = options.mode & 07777;
  struct stat old {};
  if (::fstatat(dir, path.c_str(), &old, options.mode_through_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return failed(Step::Replace, EISDIR);
    if (options.keep_mode && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  } else if (const int err = errno; err != ENOENT) {
    // Through a link that loops or leads where we may not look, there is no
    // old mode to keep; the link itself is still replaced.
    struct stat link {};
    const bool at_link = options.mode_through_link && ::fstatat(dir, path.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(link.st_mode);
    if (!at_link) return failed(Step::Write, err);
  }

  const std::filesystem::path folder = path.parent_path();  // empty: the folder itself
  const std::string name = path.filename().native();
  if (name.empty()) return failed(Step::Replace, EISDIR);
  const auto next_random = options.random ? options.random : random64;
  const auto own_name = [&](const std::string& base) {
    return folder / fmt::format(".{}.{}.{:016x}.tmp", base.substr(0, 100), ::getpid(), next_random());
  };

  const bool named = !options.temp.empty();
  std::filesystem::path temp = options.temp;
  struct stat mine {};
  int err = 0;
  // A program started while the file is open here would keep it open for
  // writing until its exec; one that is to be run must wait for the close.
  std::unique_lock<SpawnLock> no_spawns(spawn_lock(), std::defer_lock);
  if (mode & 0111) no_spawns.lock();

  Fd out;
  if (named) {
    // Whatever holds the name (a FIFO that would block the open, a hard link
    // that would be written through, another writer's file) goes, and the
    // file there is then a new one of ours.
    ::unlinkat(dir, temp.c_str(), 0);
    out.reset(::openat(dir, temp.c_str(), kTempFlags | O_NONBLOCK, 0600));
    if (!out.ok()) return failed(Step::Write, errno);
  }
  // A name of our own per write: the process id and a random part. A name
  // that is taken, whatever is there (a link included), is never opened.
  for (int tries = 0; !out.ok(); ++tries) {
    temp = own_name(name);
    out.reset(::openat(dir, temp.c_str(), kTempFlags, 0600));
    if (!out.ok() && (errno != EEXIST || tries + 1 >= kTempTries)) return failed(Step::Write, errno);
  }

  if (::fstat(out.get(), &mine) != 0)
    err = errno;
  else if (!S_ISREG(mine.st_mode) || mine.st_nlink != 1)
    err = EMLINK;  // linked elsewhere meanwhile: the bytes would show there too
  // The final mode before any byte goes in.
  if (!err && ::fchmod(out.get(), mode) != 0) err = errno;
  if (!err) err = write_all(out.get(), data.data(), data.size());
  if (!err && ::fsync(out.get()) != 0) err = errno;
  // A named file stays open until it is in place: its inode number then
  // cannot pass to a new file that another writer makes at that name.
  if (const int closed = named ? 0 : out.close(); !err) err = closed;
  if (!named && no_spawns.owns_lock()) no_spawns.unlock();

  Step step = Step::Write;
  if (!err && !named && ::renameat(dir, temp.c_str(), dir, path.c_str()) != 0) {
    err = errno;
    step = Step::Replace;
  }
  if (!err && named) {
    // The shared name may hold another writer's file by now. Ours is first
    // moved to a name only this write knows, checked there, and put in place
    // from there: nothing can change between the check and the rename.
    const std::filesystem::path hop = own_name(temp.filename().native());
    struct stat moved {};
    const auto hand_back = [&] {
      if (::renameat2(dir, hop.c_str(), dir, temp.c_str(), RENAME_NOREPLACE) != 0) ::unlinkat(dir, hop.c_str(), 0);
    };
    if (::renameat2(dir, temp.c_str(), dir, hop.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno == ENOENT ? EBUSY : errno;  // taken away by another writer
    } else if (::fstatat(dir, hop.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != mine.st_dev ||
               moved.st_ino != mine.st_ino) {
      hand_back();  // another writer's: its writer may still put it in place
      err = EBUSY;
    } else if (::renameat(dir, hop.c_str(), dir, path.c_str()) != 0) {
      err = errno;
      step = Step::Replace;
      hand_back();  // left under the name the caller gave
    }
  }
  if (err) {
    if (!named) ::unlinkat(dir, temp.c_str(), 0);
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
