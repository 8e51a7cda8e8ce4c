#pragma once
// Files and Finder: what this part brings to the program.
#include "common/subsystem.h"

namespace files {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace files
