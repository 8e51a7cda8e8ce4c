#pragma once
// Mac actions and system control: what this part brings to the program.
#include "common/subsystem.h"

namespace actions {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace actions
