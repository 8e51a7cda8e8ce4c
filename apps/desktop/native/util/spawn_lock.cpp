#include "util/spawn_lock.h"

namespace velk {

std::shared_mutex& spawn_lock() {
  static auto* lock = new std::shared_mutex;  // never destroyed: threads may still start programs at exit
  return *lock;
}

}  // namespace velk
