#pragma once
// Keyboard event monitors: they observe key events on their way to an
// application and never consume or alter them. A local monitor sees the
// events that go to this program; a global one those that go to other
// programs, which the system delivers only while the program is trusted for
// Accessibility.
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

inline constexpr int kKeyDown = 10;
inline constexpr int kFlagsChanged = 12;

// Event masks are 1 << type.
inline constexpr uint64_t kKeyDownMask = uint64_t{1} << kKeyDown;
inline constexpr uint64_t kFlagsChangedMask = uint64_t{1} << kFlagsChanged;

struct KeyEvent {
  int type = 0;
  uint64_t modifier_flags = 0;  // device-independent flags and the device-dependent low bits
  double timestamp = 0;         // seconds since the machine started
};

using KeyHandler = std::function<void(const KeyEvent&)>;

// Handlers run on the main thread. Each answers the monitor's id, or nothing
// when the system refuses the monitor.
std::optional<uint64_t> add_local_key_monitor(uint64_t mask, KeyHandler handler);
std::optional<uint64_t> add_global_key_monitor(uint64_t mask, KeyHandler handler);
void remove_key_monitor(uint64_t id);

// Posting key presses to the app in front, as if typed.
inline constexpr uint64_t kCommandFlag = 0x100000;
// One key press: a key-down and a key-up event of `virtual_key` from an event
// source of the combined session state, `flags` set on both, posted in that
// order at the HID event tap. False when the source or either event cannot
// be made; nothing is posted then. Safe from any thread.
bool post_key_press(uint16_t virtual_key, uint64_t flags);

}  // namespace platform
