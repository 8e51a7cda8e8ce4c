#pragma once
// The personal information apps: calendar, reminders, mail, notes and the to-do app: what this part brings to the
// program.
#include "common/subsystem.h"

namespace personal {

// The rows and steps the program joins.
hub::Subsystem subsystem();

}  // namespace personal
