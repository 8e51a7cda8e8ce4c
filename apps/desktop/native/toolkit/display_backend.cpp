/*
 * Finds out at run time whether windows can be shown. A display variable must be set before the
 * module is loaded and its entry point looked up by name; the opener found there then builds the
 * backend. Each failing step fills `why` and yields null.
 */
#include "toolkit/display_backend.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/own_files.h"

namespace tk {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::unique_ptr<Backend> open_display_backend(PageServer::Lookup pages, std::string& why) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    why = "no display";
    return nullptr;
  }
  // Kept loaded for the life of the process: the backend's code lives there.
  std::string failed;
  void* handle = platform::open_own_library(kDisplayModule, failed);
  if (!handle) {
    why = "the display module " + failed;
    return nullptr;
  }
  auto* answer = reinterpret_cast<decltype(&velk_display_module)>(::dlsym(handle, "velk_display_module"));
  const DisplayModule* module = answer ? answer() : nullptr;
  if (!module) {
    why = "the display module has no backend";
    return nullptr;
  }
  // Takes ownership of the raw pointer that the module's opener released.
  std::unique_ptr<Backend> backend(module->open(&pages));
  if (!backend) why = "the display could not be opened";
  return backend;
}

}  // namespace tk
