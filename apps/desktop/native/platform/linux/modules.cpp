#include "platform/linux/modules.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/own_files.h"
#include "util/log.h"

namespace platform::modules {

void* open(const char* file) {
  // Every module once, whatever the answer: a missing one is not looked for
  // again at each call.
  static std::mutex mu;
  static auto* opened = new std::map<std::string, void*>;
  std::lock_guard lock(mu);
  if (const auto it = opened->find(file); it != opened->end()) return it->second;
  std::string why;
  void* handle = open_own_library(file, why);
  if (!handle) velk::log("modules", "{} {}", file, why);
  opened->emplace(file, handle);
  return handle;
}

}  // namespace platform::modules
