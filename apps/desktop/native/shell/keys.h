#pragma once
// The fn-key monitor. It only observes: every change of the modifier keys,
// and every key that goes down while a trigger key (fn, right Option, right
// Command) is held, goes to every page as a KeyState on "velkos://keys"; the
// pages turn them into gestures. A local monitor sees the keys typed into
// this program from the start; a global one those typed into other programs,
// once the program is trusted for Accessibility.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/key_events.h"
#include "toolkit/app.h"

namespace keys {

// Modifier flags of a key event.
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kOption = 0x80000;
inline constexpr uint64_t kCommand = 0x100000;
inline constexpr uint64_t kFunction = 0x800000;
inline constexpr uint64_t kRightOption = 0x40;                                           // device-dependent bit
inline constexpr uint64_t kRightCommand = 0x10;                                          // device-dependent bit
inline constexpr uint64_t kMask = platform::kKeyDownMask | platform::kFlagsChangedMask;  // 0x1400

inline constexpr std::chrono::milliseconds kTrustEvery{2000};

// Whether a trigger key was down at the last modifier change. Touched on the
// main thread only; atomic all the same.
inline std::atomic<bool> TRIGGER_HELD{false};

struct KeyState {
  bool fn_down = false;
  bool control = false;
  bool option = false;
  bool command = false;
  bool shift = false;
  bool right_option = false;
  bool right_command = false;
  bool other_key = false;
  double at = 0;  // milliseconds on the machine's own clock; only differences mean anything
  bool operator==(const KeyState&) const = default;
};

void to_json(tk::Json& j, const KeyState& state);

// What one event gives, from the event and whether a trigger key is held:
// the state to send, if any, and whether a trigger key is held afterwards.
struct Report {
  std::optional<KeyState> state;
  bool trigger_held = false;
};
Report report(const platform::KeyEvent& event, bool trigger_held);

// The monitors' handler: reads and updates TRIGGER_HELD and sends the state.
void on_key_event(tk::App& app, const platform::KeyEvent& event);

// Main thread only; elsewhere it does nothing.
void install(tk::App& app);
void install_global(tk::App& app);

}  // namespace keys
