/*
 * Clears both pointers under the pair's mutex, after which install_rhythm accepts a new pair.
 */
#include "common/rhythm_state.h"
#include "common/stand_in/rhythm.h"

namespace kit::stand_in {

void uninstall_rhythm() {
  auto& p = rhythm_pair();
  std::lock_guard lock(p.mu);
  p.find = nullptr;
  p.free = nullptr;
}

}  // namespace kit::stand_in
