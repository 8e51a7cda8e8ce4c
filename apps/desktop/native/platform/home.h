#pragma once
// The person's home folder, read in one place. Callers say in their own words
// what a missing home means to them.
#include <filesystem>
#include <optional>

namespace platform {

// $HOME when it holds an absolute path (not checked for existence); nothing
// when it is unset, empty or relative, where a path built on it would land
// wherever the program happens to run.
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
