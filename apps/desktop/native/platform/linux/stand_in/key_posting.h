#pragma once
// The stand-in's controls for the key presses the program posts.
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::stand_in {

struct PostedKey {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool down = false;
  bool operator==(const PostedKey&) const = default;
};

std::vector<PostedKey> posted_keys();
void clear_posted_keys();
// While set, the event source (or the key events) cannot be made.
void fail_event_source(bool on);
void fail_key_events(bool on);
// Runs on the posting thread for each posted event, after it is recorded: a
// fake app in front reacts to it (pastes, sends, deletes). Empty: none.
void on_key_posted(std::function<void(const PostedKey&)> hook);

}  // namespace platform::stand_in
