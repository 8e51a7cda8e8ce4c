#pragma once
// The coding agents: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace agents {

std::vector<tk::cmd::Row> command_rows();

}  // namespace agents
