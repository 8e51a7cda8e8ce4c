#pragma once
// The system's remote commands (the media keys, a headset's buttons) and the
// now-playing entry they act on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::remote {

enum class Command { toggle_play_pause, pause, stop, next_track };

using Token = uint64_t;

// Makes the command available to the system; it stays so.
void enable(Command command);

// Adds a handler, run from a thread of the service's each time the command
// is pressed; the token removes it.
Token add_handler(Command command, std::function<void()> handler);
void remove_handler(Command command, Token token);

struct Entry {
  std::string title;
  std::string artist;
  double rate = 1.0;
  bool operator==(const Entry&) const = default;
};

// The entry shown as playing; nothing clears it.
void set_entry(std::optional<Entry> entry);

enum class PlaybackState { playing = 1, stopped = 3 };
void set_playback_state(PlaybackState state);

}  // namespace platform::remote
