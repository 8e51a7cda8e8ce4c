#pragma once
// Mac actions and system control: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace actions {

std::vector<tk::cmd::Row> command_rows();

}  // namespace actions
