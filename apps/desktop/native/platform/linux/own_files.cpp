#include "platform/own_files.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/app_bundle.h"
#include "platform/build_identity.h"
#include "platform/file_build.h"
#include "platform/linux/trusted_file.h"
#include "util/log.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The file `name` of the folder, opened and checked; -1 with the reason.
int open_own_file(std::string_view name, std::string& why) {
  const auto folder = own_files_folder();
  if (!folder) {
    why = "the program's own path is unknown";
    return -1;
  }
  auto opened = trusted::open((*folder / name).string());
  if (opened.fd < 0) why = std::move(opened.why);
  return opened.fd;
}

// Whether the file open at `fd` was made by this build; when not, `why`
// says so.
bool this_build(int fd, std::string& why) {
  const auto build = file_build(fd);
  if (build == VELK_BUILD_IDENTITY) return true;
  why = build ? "it was made by another build" : "it carries no build of Velk's";
  return false;
}

// A helper program, checked: the person's own and of this build.
int open_own_program(std::string_view name, std::string& why) {
  const int fd = open_own_file(name, why);
  if (fd < 0) return -1;
  if (this_build(fd, why)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::optional<fs::path> own_files_folder() {
  const auto program = running_executable();
  if (!program || !program->is_absolute()) return std::nullopt;
  if (const auto bundle = bundle_of(*program)) return *bundle / kBundleResources;
  return program->parent_path();
}

void* open_own_library(std::string_view name, std::string& why) {
  std::string reason;
  const int fd = open_own_file(name, reason);
  if (fd < 0) {
    why = "could not be loaded: " + reason;
    return nullptr;
  }
  // Before `dlopen`, which runs the library's constructors.
  if (!this_build(fd, reason)) {
    why = "is not used: " + reason;
    ::close(fd);
    return nullptr;
  }
  // The descriptor stays open as long as the library is loaded, which is
  // for good: the loader knows a library by the name it was opened under,
  // and would take another file opened later under the same number for it.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    why = std::string("could not be loaded: ") + (error ? error : "it could not be loaded");
    ::close(fd);
  }
  return handle;
}

Runnable own_program(std::string_view name) {
  std::string why;
  velk::Fd fd(open_own_program(name, why));
  if (!fd) {
    velk::log("helpers", "{} cannot be run: {}", name, why);
    return {};
  }
  std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd.get());
  return {std::move(path), std::move(fd)};
}

}  // namespace platform
