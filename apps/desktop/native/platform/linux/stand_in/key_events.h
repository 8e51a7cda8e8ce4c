#pragma once
// Test controls of the key monitors and of the key presses the program
// posts. Events are handed to the monitors on the calling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/linux/key_events_world.h"

namespace platform::stand_in {

// An event typed into this program (local monitors) or into another one
// (global monitors).
void type_key(const KeyEvent& event, bool into_this_program);
// The next monitors of that kind are refused while set.
void refuse_key_monitors(bool local, bool global);
size_t local_key_monitors();
size_t global_key_monitors();

using PostedKey = world::PostedKey;

std::vector<PostedKey> posted_keys();
void clear_posted_keys();
// While set, the event source (or the key events) cannot be made.
void fail_event_source(bool on);
void fail_key_events(bool on);
// Runs on the posting thread for each posted event, after it is recorded: a
// fake app in front reacts to it (pastes, sends, deletes). Empty: none.
void on_key_posted(std::function<void(const PostedKey&)> hook);

}  // namespace platform::stand_in
