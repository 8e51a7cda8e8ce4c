#pragma once
// Every subsystem's record, in the order the build lists the subsystems
// (VELK_SUBSYSTEMS); the definition is generated from that list.
#include <vector>

#include "common/subsystem.h"

namespace program {

std::vector<hub::Subsystem> joined();

}  // namespace program
