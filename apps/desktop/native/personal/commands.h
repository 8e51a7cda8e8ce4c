#pragma once
// The personal information apps: calendar, reminders, mail, notes and the to-do app: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace personal {

std::vector<tk::cmd::Row> command_rows();

}  // namespace personal
