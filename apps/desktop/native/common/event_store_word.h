#pragma once
// The word the pages get for an access status of the event store: "full",
// "ask" while the person has not decided, "no" for anything else.
#include <string>

#include "platform/event_store.h"

namespace actions {

std::string event_store_word(platform::event_store::Access access);

}  // namespace actions
