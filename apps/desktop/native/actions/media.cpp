#include "actions/media.h"

#include <cstdint>

#include "platform/permissions.h"
#include "platform/system_events.h"

namespace media {

namespace {

// The auxiliary-control-button events of one key: its state in bits 8 to 15
// (0x0A down, 0x0B up), the key code above them.
platform::SystemEvent key_event(int64_t key, bool down) {
  const int64_t state = down ? 0xa00 : 0xb00;
  return {static_cast<uint64_t>(state), 8, key << 16 | state, -1};
}

}  // namespace

velk::Result<std::string> mac_media(std::string action) {
  if (!platform::accessibility_trusted()) return velk::Err{"Velk needs Accessibility to press the media keys."};
  struct Key {
    const char* action;
    int64_t code;
    const char* answer;
  };
  static constexpr Key kKeys[] = {
      {"play_pause", 16, "Pressed play/pause."},
      {"next", 17, "Skipped to the next one."},
      {"previous", 18, "Went back to the previous one."},
  };
  for (const auto& k : kKeys) {
    if (action != k.action) continue;
    if (!platform::post_system_event(key_event(k.code, true)) || !platform::post_system_event(key_event(k.code, false)))
      return velk::Err{"The media key could not be pressed."};
    return std::string(k.answer);
  }
  return velk::Err{"Play or pause, next, or previous."};
}

}  // namespace media
