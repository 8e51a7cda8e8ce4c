/*
 * Keeps the one shared hook slot and calls its hook before writes.
 */
#include "files/seam.h"

namespace files::seam {

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

void before_write(int folder, const std::string& name) {
  // The lock covers only the copying of the pointer. The hook runs without it, so it may call
  // set_hook or reset itself, and the copy keeps it alive meanwhile.
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(slot().mu);
    hook = slot().hook;
  }
  if (hook && *hook) (*hook)(folder, name);
}

}  // namespace files::seam
