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
  auto& r = rhythm_pair();
  std::lock_guard lock(r.mu);
  r.find = nullptr;
  r.free = nullptr;
}

}  // namespace kit::stand_in
