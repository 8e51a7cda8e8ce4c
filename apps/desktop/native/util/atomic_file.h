#pragma once
// Files that a reader must see whole: the data goes to a temporary file of
// its own in the same folder (created with O_EXCL|O_NOFOLLOW, mode 0600 until
// the final mode is set), is flushed, and is renamed over the old file. A
// reader sees the old file or the new one, two writers never share a
// temporary file, and the temporary file is removed on every failure. A
// caller may name the temporary file instead (see WriteOptions::temp). A file
// written with a runnable mode is never open for writing in a program that
// this process starts (see util/spawn_lock.h).
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace velk {

struct WriteOptions {
  // The mode of a new file. With `keep_mode`, a regular file already there
  // keeps its own mode instead.
  mode_t mode = 0600;
  bool keep_mode = true;
  // Whether the old mode is read through a link at the path. The link itself
  // is replaced either way. A link whose target cannot be looked at gives no
  // old mode.
  bool mode_through_link = false;
  // The source of the random part of temporary names; tests pin it.
  uint64_t (*random)() = nullptr;
  // A temporary name the caller keeps for this file, in the same folder,
  // instead of one of our own. Whatever is at that name is removed first, so
  // the file there is always a new one of ours; it is checked to be ours
  // still before it is put in place, so another writer's file never is. After
  // a failure it is left where it is.
  std::filesystem::path temp;
  // A folder that the path (and `temp`) are relative to, opened by the
  // caller (say, without following a link); AT_FDCWD: the paths as given.
  int folder = AT_FDCWD;
};

// Which step failed: making or filling the temporary file, or putting it in
// place (a folder at the path counts as the latter).
struct WriteFailure {
  enum class Step { Write, Replace };
  Step step;
  int err;
};

// Nothing, or the step and errno that failed.
std::optional<WriteFailure> replace_file(const std::filesystem::path& path, std::string_view data,
                                         const WriteOptions& options = {});

// The same with the system's sentence for the failure as the error.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                   const WriteOptions& options = {});

// The same steps for a signal handler: no allocation, no locks, no stdio.
// `temp` is a name of the caller's own in the same folder as `path` (made
// beforehand, with the process id in it); anything there is removed first.
// The file gets mode 0600. Answers whether the file is in place.
bool replace_file_from_signal(const char* temp, const char* path, const char* data, size_t size) noexcept;

}  // namespace velk
