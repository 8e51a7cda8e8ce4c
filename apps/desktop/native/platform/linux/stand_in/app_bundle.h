#pragma once
// Test controls of the program's location: make it appear to run from
// elsewhere (a fixture bundle), or from where it really is again.
#include <filesystem>
#include <optional>

namespace platform::stand_in {

void set_running_executable(std::optional<std::filesystem::path> executable);
void reset_running_executable();

}  // namespace platform::stand_in
