#pragma once
// Where the running program lives: its executable as the system reports it,
// and the app bundle that holds it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// Here a bundle is a folder made for the program alone. It holds the program,
// the marker file "velk-bundle" that says so, and, when the program ships
// more than itself, a folder "resources"; nothing else. An update's archive
// must have the same shape, so that what replaces a bundle is one again.
inline constexpr std::string_view kBundleMarker = "velk-bundle";
inline constexpr std::string_view kBundleResources = "resources";

// What "resources" holds here: everything the program opens and runs besides
// itself (platform/own_files.h), each a regular file. An update carries them
// all, made by the build that made its program.
inline constexpr std::string_view kBundleResourceFiles[] = {
    "libvelk_gtk.so", "libvelk_pdf.so",    "libvelk_pipewire.so", "libvelk_detectors.so", "libvelk_https.so",
    "velk-mac",       "velk-mac-audio.so", "velk-mdfind",         "velk-recognize"};
// Of those, the programs, which must be runnable.
inline constexpr std::string_view kBundlePrograms[] = {"velk-mac", "velk-mdfind", "velk-recognize"};

// The running executable's path; nothing when the system cannot tell.
std::optional<std::filesystem::path> running_executable();

// The bundle that holds an executable, or nothing. On a Mac that is the
// ".app" folder above "Contents/MacOS"; here it is the folder the program
// runs from, when that folder holds the marker file.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

}  // namespace platform
