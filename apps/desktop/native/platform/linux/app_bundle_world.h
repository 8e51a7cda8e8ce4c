#pragma once
// What the stand-in's controls reach of the running program's location.
#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::world {

struct ExecutableOverride {
  std::mutex mu;
  bool set = false;
  std::optional<std::filesystem::path> executable;
};

// Never destroyed: the installer may still ask at exit.
ExecutableOverride& override_state();

}  // namespace platform::world
