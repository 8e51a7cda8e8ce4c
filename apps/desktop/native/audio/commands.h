#pragma once
// Audio capture and media: the commands this part answers.
#include <vector>

#include "toolkit/cmd/row.h"

namespace audio {

std::vector<tk::cmd::Row> command_rows();

}  // namespace audio
