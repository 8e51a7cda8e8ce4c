#pragma once
// Scratch files of the program's own: in one private folder (0700, made by
// mkdtemp in the temporary folder the first time one is asked for, removed
// with what it holds when the program exits), named
// "velkos-{kind}-{pid}-{nanos}.{extension}".
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/scratch.h"

namespace actions {

// A fresh scratch path: {nanos} is the nanoseconds since 1970 (0 before
// then), or one more than the last one handed out when the clock has not
// moved past it. The error is the system's reason the folder could not be
// made.
velk::Result<std::string> scratch_path(std::string_view kind, std::string_view extension);

// A fresh folder "velkos-{kind}-XXXXXX" (0700) in the private folder, removed
// with what it holds when the answer goes. The error is the system's reason.
velk::Result<velk::ScratchDir> scratch_folder(std::string_view kind);

// Whether a regular file is at `path`, not followed through a link.
bool is_regular_file(const std::string& path);

}  // namespace actions
