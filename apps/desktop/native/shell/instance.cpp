/*
 * Chooses a per-user path for a lock file and tries to take an exclusive lock on it without
 * waiting. The lock lasts as long as the returned descriptor stays open, so the holder must keep
 * it.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/errors.h"

namespace instance {

namespace fs = std::filesystem;

velk::Result<fs::path> lock_path(std::string_view identifier) {
  const std::string name = fmt::format("{}.lock", identifier);
  if (auto runtime = platform::private_runtime_dir()) return *runtime / name;
  // Without a runtime folder, the user id in the name keeps users' locks apart.
  auto folder = platform::private_temp_dir(fmt::format("{}-{}", identifier, ::getuid()));
  if (!folder.ok()) return velk::Err{folder.error()};
  return folder.value() / name;
}

velk::Result<std::optional<velk::Fd>> try_lock(const fs::path& path) {
  // Non-blocking, so that a FIFO planted at the name cannot hold the start.
  velk::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok()) return velk::Err{velk::errno_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return velk::Err{velk::errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return velk::Err{"something else than a file is at the lock's path"};
  // A signal only repeats the attempt. An empty optional means that the lock is held elsewhere,
  // which callers must tell apart from an error.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<velk::Fd>(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<velk::Fd>();
    return velk::Err{velk::errno_text(errno)};
  }
}

}  // namespace instance
