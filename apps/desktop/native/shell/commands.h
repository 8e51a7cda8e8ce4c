#pragma once
// The application shell: what it brings to the program.
#include "common/subsystem.h"

namespace shell {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace shell
