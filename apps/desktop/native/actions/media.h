#pragma once
// The media keys: play/pause, next and previous, pressed for whatever app
// plays.
#include <string>

#include "util/result.h"

namespace media {

// Main thread. Needs the Accessibility trust, checked before the action.
velk::Result<std::string> mac_media(std::string action);

}  // namespace media
