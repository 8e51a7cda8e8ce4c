#pragma once
// The application shell: the commands it answers itself.
#include <vector>

#include "toolkit/cmd/row.h"

namespace shell {

std::vector<tk::cmd::Row> command_rows();

}  // namespace shell
