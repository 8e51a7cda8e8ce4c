/*
 * Sets and clears the shared hook under the same lock that before_write takes to copy it.
 */
#include "files/stand_in/seam.h"

namespace files::seam::stand_in {

void set_hook(Hook hook) {
  std::lock_guard lock(slot().mu);
  slot().hook = std::make_shared<const Hook>(std::move(hook));
}

void reset() {
  std::lock_guard lock(slot().mu);
  slot().hook.reset();
}

}  // namespace files::seam::stand_in
