#pragma once
// Facts about the whole machine, as the system reports them.
#include <cstdint>
#include <optional>

namespace platform {

// 0 nominal, 1 fair, 2 serious, 3 critical.
int thermal_state();
uint32_t active_processor_count();
uint64_t physical_memory_bytes();
// The memory-pressure level (1 normal, 2 warning, 4 critical); nothing when
// it cannot be read.
std::optional<int32_t> memory_pressure_level();
// Swap in use, in bytes; nothing when it cannot be read.
std::optional<uint64_t> swap_used_bytes();
// When the system started, in seconds since 1970; nothing when unknown.
std::optional<int64_t> boot_time_seconds();

}  // namespace platform
