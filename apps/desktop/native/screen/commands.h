#pragma once
// Screen reading and UI automation: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace screen {

std::vector<tk::cmd::Row> command_rows();

}  // namespace screen
