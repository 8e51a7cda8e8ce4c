#include "toolkit/display_backend.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tk {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::filesystem::path program_folder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
}

}  // namespace

std::unique_ptr<Backend> open_display_backend(PageServer::Lookup pages, std::string& why) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    why = "no display";
    return nullptr;
  }
  const auto module = program_folder() / kDisplayModule;
  // Kept loaded for the life of the process: the backend's code lives there.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    why = std::string("the display module could not be loaded: ") + (error ? error : module.string());
    return nullptr;
  }
  auto* open = reinterpret_cast<decltype(&velk_open_display_backend)>(::dlsym(handle, "velk_open_display_backend"));
  if (!open) {
    why = "the display module has no backend";
    return nullptr;
  }
  std::unique_ptr<Backend> backend(open(&pages));
  if (!backend) why = "the display could not be opened";
  return backend;
}

}  // namespace tk
