#include "platform/linux/modules.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/app_bundle.h"
#include "util/log.h"

namespace platform::modules {
namespace {

// Beside the program, where the build leaves it, or in its bundle's
// resources, where an install puts it.
void* load(const char* file, std::string& why) {
  const auto program = running_executable();
  if (!program) {
    why = "the program's own path is unknown";
    return nullptr;
  }
  const auto folder = program->parent_path();
  for (const auto& path : {folder / file, folder / kBundleResources / file}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* error = ::dlerror();
    why = error ? error : path.string();
    return nullptr;
  }
  why = "it is neither beside the program nor in its resources";
  return nullptr;
}

}  // namespace

void* open(const char* file) {
  // Every module once, whatever the answer: a missing one is not looked for
  // again at each call.
  static std::mutex mu;
  static auto* opened = new std::map<std::string, void*>;
  std::lock_guard lock(mu);
  if (const auto it = opened->find(file); it != opened->end()) return it->second;
  std::string why;
  void* handle = load(file, why);
  if (!handle) velk::log("modules", "{} could not be loaded: {}", file, why);
  opened->emplace(file, handle);
  return handle;
}

}  // namespace platform::modules
