#pragma once
// Test controls of the remote commands: what the program enabled, added and
// showed, and presses of the commands, which run the handlers on the calling
// thread.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/remote_commands.h"

namespace platform::stand_in::remote {

using platform::remote::Command;

// Every enable, in order.
std::vector<Command> enabled();
// The handlers held, per command and in all.
size_t handlers(Command command);
size_t handlers();
std::optional<platform::remote::Entry> entry();
// Nothing until the program sets one.
std::optional<platform::remote::PlaybackState> playback_state();
// How many times the entry was set (or cleared).
size_t entry_sets();
// Runs the command's handlers; answers how many ran.
size_t press(Command command);
// Nothing enabled, held or shown.
void reset();

}  // namespace platform::stand_in::remote
