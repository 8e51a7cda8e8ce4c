/*
 * Sets or clears, under its lock, the shared override of the program's location; a separate flag
 * keeps "no path" distinct from "no override".
 */
#include "platform/linux/app_bundle_world.h"
#include "platform/linux/stand_in/app_bundle.h"

namespace platform::stand_in {

void set_running_executable(std::optional<std::filesystem::path> executable) {
  auto& o = world::override_state();
  std::lock_guard lock(o.mu);
  o.set = true;
  o.executable = std::move(executable);
}

void reset_running_executable() {
  auto& o = world::override_state();
  std::lock_guard lock(o.mu);
  o.set = false;
  o.executable.reset();
}

}  // namespace platform::stand_in
