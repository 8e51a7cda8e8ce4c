#pragma once
// The files the program opens and runs besides itself: the modules of the
// services that load on first use (platform/linux/modules.h), the display
// module, and the helper programs velk-mac, velk-mdfind and velk-recognize.
// All come from one folder, found from the running program: its bundle's
// resources/ when it runs from a bundle (platform/app_bundle.h), its own
// folder otherwise (a build tree). None is looked for anywhere else, nor by a
// bare name.
//
// A file there is used only when it is the person's own (the file and every
// folder above it belong to the person or root, and no one else may write to
// them: platform/linux/trusted_file.h) and was made by this very build, as
// the file itself says (platform/file_build.h). Otherwise it counts as
// missing, and the reason is told. What is used is the file that was checked:
// it is opened once, checked through its descriptor, and loaded or started
// through that descriptor, so that nothing of a file that fails the check
// runs, not even a library's constructors.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace platform {

// That folder; nothing when the program's own path is unknown.
std::optional<std::filesystem::path> own_files_folder();

// The library `name` from that folder, loaded (RTLD_NOW, RTLD_LOCAL) for the
// process's life; null when it is not, with what became of it in `why`, to
// follow the library's name: "could not be loaded: {reason}" when it is
// missing, not the person's own or cannot be loaded, "is not used: {reason}"
// when it was made by another build or by none.
void* open_own_library(std::string_view name, std::string& why);

// A program to start: the path to start it by, and the descriptor that keeps
// that path good while it lives.
struct Runnable {
  std::string path;
  velk::Fd held;
};

// The helper program `name` from that folder, opened and checked for one
// start. Its path is "/proc/{pid}/fd/{n}", the checked descriptor; the
// process's id rather than "self", since the runner's child closes its other
// descriptors before it starts the program, and the path must still reach
// this process's. An empty path when the program cannot be used, the reason
// logged.
Runnable own_program(std::string_view name);

}  // namespace platform
