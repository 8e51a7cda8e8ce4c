/*
 * Clears the early state under its lock, then removes the rhythm pair after releasing it.
 */
#include "common/stand_in/rhythm.h"
#include "shell/kit/kit_state.h"
#include "shell/stand_in/kit.h"

namespace kit::stand_in {

void reset() {
  {
    auto& e = early();
    std::lock_guard lock(e.mu);
    e.app = nullptr;
    e.links.clear();
  }
  uninstall_rhythm();
}

}  // namespace kit::stand_in
