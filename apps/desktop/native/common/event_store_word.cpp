/*
 * Reduces the event store's access status to one of three words, "no" being the fallback.
 */
#include "common/event_store_word.h"

namespace actions {

std::string event_store_word(platform::event_store::Access access) {
  using platform::event_store::Access;
  if (access == Access::full) return "full";
  if (access == Access::not_determined) return "ask";
  return "no";
}

}  // namespace actions
