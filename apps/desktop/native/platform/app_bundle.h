#pragma once
// Where the running program lives: its executable as the system reports it,
// and the app bundle that holds it.
#include <filesystem>
#include <optional>

namespace platform {

// The running executable's path; nothing when the system cannot tell.
std::optional<std::filesystem::path> running_executable();

// The bundle that holds an executable, or nothing. On a Mac that is the
// ".app" folder above "Contents/MacOS"; here it is the folder the program
// runs from.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// The Linux stand-in's controls: make the program appear to run from
// elsewhere (a fixture bundle), or from where it really is again.
namespace stand_in {
void set_running_executable(std::optional<std::filesystem::path> executable);
void reset_running_executable();
}  // namespace stand_in

}  // namespace platform
