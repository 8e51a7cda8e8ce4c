#pragma once
// Screen reading and UI automation: what this part brings to the program.
#include "common/subsystem.h"

namespace screen {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace screen
