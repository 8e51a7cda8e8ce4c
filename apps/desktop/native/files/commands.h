#pragma once
// Files and Finder: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace files {

std::vector<tk::cmd::Row> command_rows();

}  // namespace files
