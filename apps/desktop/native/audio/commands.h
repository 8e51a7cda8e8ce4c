#pragma once
// Audio capture and media: what this part brings to the program.
#include "common/subsystem.h"

namespace audio {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace audio
