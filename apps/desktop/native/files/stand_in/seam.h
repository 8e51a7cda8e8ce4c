#pragma once
// Test controls of the file actions' seam between a free name's look-up and
// the write: a test puts something at the name in between.
#include "files/seam.h"

namespace files::seam::stand_in {

// `hook` runs before every write until reset.
void set_hook(Hook hook);
void reset();

}  // namespace files::seam::stand_in
