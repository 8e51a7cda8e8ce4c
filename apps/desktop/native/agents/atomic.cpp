/*
 * Replaces a file's content in one step: replace_whole writes and syncs a temporary file, then
 * renames it over the target, so a reader sees the old text or the new, never a part. unique_temp
 * makes a name beside the target, which keeps the rename within one folder. edit_mutex hands out
 * one process-wide lock that replace_whole does not take itself.
 */
#include "agents/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "util/errors.h"

namespace agents {
namespace fs = std::filesystem;

std::string error_text(int err) { return velk::errno_text(err); }

std::optional<WriteFailure> replace_whole(const fs::path& target, const fs::path& temp, std::string_view text,
                                          mode_t mode, bool exclusive, bool remove_temp) {
  struct stat st {};
  // An existing regular file's permissions win over the `mode` argument, which thus serves new
  // files only.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(temp.c_str(), flags, 0600);
  if (fd < 0) return WriteFailure{false, errno};
  const auto failed = [&](WriteFailure f) {
    if (remove_temp) ::unlink(temp.c_str());
    return f;
  };
  // Set on the descriptor, since the umask would narrow a mode given to open.
  int e = ::fchmod(fd, mode) != 0 ? errno : 0;
  for (std::string_view rest = text; !e && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      e = errno;
    else
      rest.remove_prefix(static_cast<size_t>(n));
  }
  if (!e && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  if (e) return failed({false, e});
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed({true, errno});
  return std::nullopt;
}

fs::path unique_temp(const fs::path& target, std::string_view suffix) {
  thread_local std::mt19937_64 bits{std::random_device{}()};
  fs::path temp = target;
  temp += fmt::format(".{}-{:016x}{}", ::getpid(), bits(), suffix);
  return temp;
}

std::mutex& edit_mutex() {
  static auto* mu = new std::mutex;  // never destroyed: work may still run at exit
  return *mu;
}

}  // namespace agents
