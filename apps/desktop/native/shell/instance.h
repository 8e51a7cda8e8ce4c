#pragma once
// One running copy per person: the first start holds a lock for its whole
// life, and later starts see it held.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace instance {

// The lock's file: "{identifier}.lock" in the private runtime folder, else in
// the person's own folder "{identifier}-{uid}" in the temporary folder. Never
// in the app data folder, which the migration needs absent.
velk::Result<std::filesystem::path> lock_path(std::string_view identifier);

// Takes the lock at `path` without waiting: the descriptor that holds it
// (close-on-exec), or nothing when another process holds it.
velk::Result<std::optional<velk::Fd>> try_lock(const std::filesystem::path& path);

}  // namespace instance
