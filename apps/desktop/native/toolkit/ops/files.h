#pragma once
// File work for the operations. Errors are the system's own texts
// ("No such file or directory"); callers put them into a sentence.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace tk::ops {

// Replaces the file at `path` whole: the data goes to a temporary file in the
// same folder, which gets the old file's mode (a new file gets `mode`), is
// flushed and renamed into place, so a reader sees the old or the new file.
velk::Result<void> write_whole_file(const std::string& path, std::string_view data, mode_t mode);
velk::Result<void> append_to_file(const std::string& path, std::string_view data, mode_t mode);
// A regular file's bytes. Never follows a link at the last part, and never
// waits on a FIFO or a device.
velk::Result<std::string> read_regular_file(const std::string& path);
// Every missing folder on the way to `path` (absolute), made with `mode`.
velk::Result<void> make_folders(const std::string& path, mode_t mode);

}  // namespace tk::ops
