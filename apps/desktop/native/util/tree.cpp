/*
 * Lists folders and deletes whole trees with an explicit stack in place of recursion. remove_tree
 * keeps an open descriptor for each folder on the current path and uses list_names to read a
 * folder's names in full before it deletes from it. Entries are reached by name relative to their
 * parent's descriptor. An error ends the removal at once, and what was deleted by then stays
 * deleted.
 */
#include "util/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.h"
#include "util/fd.h"

namespace velk {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

int list_names(int dir_fd, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
  // the caller's open. The two share one read position, hence the rewind below.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(dir);
  int e = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      e = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return e;
}

Result<void> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err{errno_text(errno)};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{errno_text(errno)};
    return {};
  }

  struct Open {
    Fd fd;
    std::string name;  // in its parent; empty for the root
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Open> stack;
  ::chmod(path.c_str(), 0700);
  Fd root(::open(path.c_str(), kDirFlags));
  if (!root.ok()) return Err{errno_text(errno)};
  stack.push_back({std::move(root), "", {}, 0});
  if (const int e = list_names(stack.back().fd.get(), stack.back().names)) return Err{errno_text(e)};

  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next < top.names.size()) {
      // The index moves on before the entry is handled, so a subfolder is not entered again once
      // the loop returns to this parent.
      const std::string& name = top.names[top.next++];
      struct stat entry {};
      if (::fstatat(top.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Err{errno_text(errno)};
      }
      if (S_ISDIR(entry.st_mode)) {
        ::fchmodat(top.fd.get(), name.c_str(), 0700, 0);
        Fd child(::openat(top.fd.get(), name.c_str(), kDirFlags));
        if (!child.ok()) return Err{errno_text(errno)};
        Open next{std::move(child), name, {}, 0};
        if (const int e = list_names(next.fd.get(), next.names)) return Err{errno_text(e)};
        // Growing the stack can move its elements, so `top` and `name` must not be used after
        // this.
        stack.push_back(std::move(next));
      } else if (::unlinkat(top.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return Err{errno_text(errno)};
      }
      continue;
    }
    // Copied because the pop destroys `top`. The emptied folder is then removed through its
    // parent, now on top; the root has no parent here and is left to the rmdir below.
    const std::string name = top.name;
    stack.pop_back();
    if (stack.empty()) break;
    if (::unlinkat(stack.back().fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Err{errno_text(errno)};
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err{errno_text(errno)};
  return {};
}

}  // namespace velk
