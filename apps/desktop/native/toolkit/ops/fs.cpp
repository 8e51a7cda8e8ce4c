// plugin:fs: exists, mkdir, read_text_file, write_text_file and rename, for
// paths the facility's scope allows (the app data folder and below).
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "toolkit/ops/call.h"
#include "toolkit/ops/files.h"
#include "toolkit/ops/scope.h"
#include "util/errors.h"
#include "util/text.h"

namespace tk::ops {
namespace {

// Folders and files the pages make are the app's alone, as the app data
// folder itself is.
constexpr mode_t kFolderMode = 0700;
// Both ways of writing in write_text_file pass this mode: read and write for the owner, nothing
// for group or others.
constexpr mode_t kFileMode = 0600;

// The arguments are read and the scope is built while the call is at hand. The returned work
// captures its own copies and never the call, and the scope check waits inside it because
// following links touches the file system.
velk::Result<Work> exists(const Call& call) {
  TK_LET(path, call.text("path"));
  return Work([scope = FsScope::of(call.app, call.grants), path]() -> Answer {
    TK_LET(resolved, scope.check(path));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) == 0) return Json(true);
    // ENOTDIR means a plain file stands where a folder should, as in /a/file.txt/b, so the path is
    // surely absent. Other errors, such as EACCES, leave the question open and are reported
    // instead of answered false.
    if (errno == ENOENT || errno == ENOTDIR) return Json(false);
    return velk::Err{fmt::format("could not check {}: {}", path, velk::errno_text(errno))};
  });
}

velk::Result<Work> mkdir(const Call& call) {
  TK_LET(path, call.text("path"));
  TK_LET(recursive, call.flag("recursive", false));
  return Work([scope = FsScope::of(call.app, call.grants), path, recursive]() -> Answer {
    TK_LET(resolved, scope.check(path, FsScope::Access::Change));
    if (recursive) {
      if (auto made = make_folders(resolved, kFolderMode); !made.ok())
        return velk::Err{fmt::format("could not create the folder {}: {}", path, made.error())};
    } else if (::mkdir(resolved.c_str(), kFolderMode) != 0) {
      // An existing folder ends here with EEXIST and a missing parent with ENOENT, since the plain
      // system call makes just the last part.
      return velk::Err{fmt::format("could not create the folder {}: {}", path, velk::errno_text(errno))};
    }
    return Json();
  });
}

velk::Result<Work> read_text_file(const Call& call) {
  TK_LET(path, call.text("path"));
  return Work([scope = FsScope::of(call.app, call.grants), path]() -> Answer {
    TK_LET(resolved, scope.check(path));
    auto bytes = read_regular_file(resolved);
    if (!bytes.ok()) return velk::Err{fmt::format("could not read {}: {}", path, bytes.error())};
    // The answer is JSON text, so bytes that are not UTF-8 may come out changed; writing such text
    // back need not restore the file.
    return Json(velk::text::utf8_lossy(bytes.value()));
  });
}

velk::Result<Work> write_text_file(const Call& call) {
  TK_LET(path, call.text("path"));
  TK_LET(data, call.text("data"));
  TK_LET(append, call.flag("append", false));
  // The text is moved into the work, so nothing in this function may use data after this point.
  return Work([scope = FsScope::of(call.app, call.grants), path, data = std::move(data), append]() -> Answer {
    TK_LET(resolved, scope.check(path, FsScope::Access::Change));
    auto written = append ? append_to_file(resolved, data, kFileMode) : write_whole_file(resolved, data, kFileMode);
    if (!written.ok()) return velk::Err{fmt::format("could not write {}: {}", path, written.error())};
    return Json();
  });
}

velk::Result<Work> rename(const Call& call) {
  TK_LET(from, call.text("oldPath"));
  TK_LET(to, call.text("newPath"));
  return Work([scope = FsScope::of(call.app, call.grants), from, to]() -> Answer {
    // Both ends need Change access: the old name disappears and a file already at the new name is
    // replaced.
    TK_LET(old_resolved, scope.check(from, FsScope::Access::Change));
    TK_LET(new_resolved, scope.check(to, FsScope::Access::Change));
    // A move between file systems fails here with EXDEV; there is no copy as a fallback.
    if (std::rename(old_resolved.c_str(), new_resolved.c_str()) != 0)
      return velk::Err{fmt::format("could not rename {} to {}: {}", from, to, velk::errno_text(errno))};
    return Json();
  });
}

}  // namespace

void declare_fs(Declarations& ops) {
  add_blocking(ops, "plugin:fs|exists", exists);
  add_blocking(ops, "plugin:fs|mkdir", mkdir);
  add_blocking(ops, "plugin:fs|read_text_file", read_text_file);
  add_blocking(ops, "plugin:fs|write_text_file", write_text_file);
  add_blocking(ops, "plugin:fs|rename", rename);
}

}  // namespace tk::ops
