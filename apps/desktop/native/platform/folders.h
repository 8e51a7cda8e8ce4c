#pragma once
// The program's own per-user folders. On Linux they follow the XDG base
// directories; on the Mac they are the folders under ~/Library.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace platform {

// The data folder of `identifier` for the person whose home is `home`:
// $XDG_DATA_HOME/{identifier} when that is set to an absolute path, else
// {home}/.local/share/{identifier}.
std::filesystem::path app_data_dir(const std::filesystem::path& home, std::string_view identifier);

// The same for $HOME; nothing without a home or an identifier.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/{identifier}, else ~/.cache/{identifier}.
std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier);
// $XDG_STATE_HOME/{identifier}, else ~/.local/state/{identifier}.
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

// $XDG_RUNTIME_DIR when it is an absolute path to a folder (not a link) of
// this user that no one else may enter; nothing otherwise.
std::optional<std::filesystem::path> private_runtime_dir();

// The folder `name` in the temporary folder ($TMPDIR when absolute, else
// /tmp), made 0700 when missing. An error when what is there is not a folder
// of this user that no one else may enter, or cannot be made.
velk::Result<std::filesystem::path> private_temp_dir(std::string_view name);

}  // namespace platform
