#pragma once
// Files that a reader must see whole: the data goes to a temporary file of
// its own in the same folder (created with O_EXCL|O_NOFOLLOW, mode 0600 until
// the final mode is set), is flushed, and is renamed over the old file. A
// reader sees the old file or the new one, two writers never share a
// temporary file, and the temporary file is removed on every failure. A
// caller may name the temporary file instead (see WriteOptions::temp).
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
  // instead of one of our own: it is created or truncated (never through a
  // link) and, after a failure, left where it is. Two writers of the same file
  // must then take turns.
  std::filesystem::path temp;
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
