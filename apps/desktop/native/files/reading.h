#pragma once
// Reading a file that someone else may have put there: only a regular file
// is read (a FIFO would block, a device could fill memory), and never more
// than a cap.
#include <cstdint>
#include <optional>
#include <string>

#include "util/fd.h"

namespace files::reading {

// Opens `path` without blocking (links followed unless `no_follow`) when it
// is a regular file; an empty Fd otherwise. A path holding NUL is missing.
velk::Fd open_regular(const std::string& path, bool no_follow = false);

// Reads at most `cap` + 1 bytes: more than `cap` means the file is larger.
std::optional<std::string> read_capped(int fd, uint64_t cap);

// The whole regular file at `path`, when it holds at most `cap` bytes.
std::optional<std::string> read_regular(const std::string& path, uint64_t cap, bool no_follow = false);

}  // namespace files::reading
