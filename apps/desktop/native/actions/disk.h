#pragma once
// How full the home folder's volume is, and the largest files in the home
// folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "actions/actions.h"

namespace disk {

struct DiskSpace {
  uint64_t free = 0, total = 0;
};
void to_json(tk::Json& j, const DiskSpace& d);

struct BigFile {
  actions::FoundFile file;
  uint64_t bytes = 0;
};
void to_json(tk::Json& j, const BigFile& b);

// The volume of HOME (read as it is); nothing when it cannot be read.
std::optional<DiskSpace> space();
// Regular files of 200 MiB or more that Spotlight lists, largest first; at
// most `wanted` (1 to 20).
velk::Result<std::vector<BigFile>> big_files(size_t wanted);
velk::Result<std::vector<BigFile>> mac_big_files(std::optional<size_t> limit);

}  // namespace disk
