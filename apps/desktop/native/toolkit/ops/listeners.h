#pragma once
// The listeners pages have registered, kept for the whole process: the
// event facility's and the app facility's, numbered from one counter.
#include <cstdint>
#include <string>

#include "toolkit/command.h"

namespace tk::ops {

struct Listener {
  std::string facility;  // "event" or "app"
  std::string event;
  std::string label;  // the window that listens
  Json target;        // whom it listens to, as the page said
};

uint64_t add_listener(Listener listener);
// False when no listener of that facility and event has the id.
bool remove_listener(std::string_view facility, std::string_view event, uint64_t id);
bool has_listener(uint64_t id);

}  // namespace tk::ops
