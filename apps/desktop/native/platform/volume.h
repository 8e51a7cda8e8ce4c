#pragma once
// The capacity of the volume that holds a path.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct VolumeCapacity {
  int64_t available = 0;  // bytes an ordinary user may still write
  int64_t total = 0;
};

// Nothing when the volume cannot be asked (the path is missing, ...).
std::optional<VolumeCapacity> volume_capacity(const std::string& path);

}  // namespace platform
