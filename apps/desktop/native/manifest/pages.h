#pragma once
#include "toolkit/page_table.h"

namespace manifest {

// The built pages, compiled in.
const tk::PageTable& page_table();

}  // namespace manifest
