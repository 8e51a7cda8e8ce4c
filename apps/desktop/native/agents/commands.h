#pragma once
// The coding agents: what this part brings to the program.
#include "common/subsystem.h"

namespace agents {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace agents
