#pragma once
// System-defined events (type 14), as the keyboard's media keys produce them,
// posted at the HID event tap.
#include <cstdint>

namespace platform {

struct SystemEvent {
  uint64_t modifier_flags = 0;
  int16_t subtype = 0;
  int64_t data1 = 0;
  int64_t data2 = 0;
  bool operator==(const SystemEvent&) const = default;
};

// Makes the event and posts it; false when it cannot be made (nothing is
// posted then). Main thread.
bool post_system_event(const SystemEvent& event);

// The system's lock-screen chord, Control-Command-Q (key 12 with the flags
// 0x140000), down then up from the combined session state; false when the
// source or either event cannot be made. Safe from any thread.
bool post_lock_chord();

}  // namespace platform
