#pragma once
// Test controls of the machine's facts. They start as a 10-core machine with
// 16 GiB, nominal and normal, no swap read and no boot time.
#include <cstdint>
#include <optional>

namespace platform::stand_in {

struct SystemFacts {
  int thermal = 0;
  uint32_t cores = 10;
  uint64_t memory = uint64_t{16} << 30;
  std::optional<int32_t> pressure = 1;
  std::optional<uint64_t> swap_used;
  std::optional<int64_t> boot_time;
};

void set_system_facts(const SystemFacts& facts);
void reset_system_facts();

}  // namespace platform::stand_in
