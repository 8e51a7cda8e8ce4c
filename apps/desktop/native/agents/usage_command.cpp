// The command apart from the reading, so that the reading needs nothing of
// the program around it (bench_usage_read runs it alone).
#include <algorithm>
#include <thread>

#include "agents/usage.h"
#include "common/helpers.h"

namespace usage {

velk::Result<std::vector<AgentUsage>> mac_agents_usage(int64_t from, int64_t to) {
  auto home = actions::home();
  if (!home) return velk::Err{home.error()};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return usage(home.value(), from, to, threads);
}

}  // namespace usage
