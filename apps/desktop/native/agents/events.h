#pragma once
// The agents' reports from the event log, read from the caller's byte offset.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/summary.h"
#include "util/result.h"

namespace agents {

struct AgentLines {
  std::vector<std::string> lines;
  uint64_t offset = 0;
  std::vector<Approval> approvals;
  std::optional<std::string> front;
};
void to_json(Json& j, const AgentLines& a);

inline constexpr size_t kEventsReadLimit = 262144;
inline constexpr uint64_t kEventsEmptyAt = 2097152;

// The complete lines after `offset` (none given: none, and the offset of the
// log's end); `approvals` empty and `front` null.
velk::Result<AgentLines> events(const std::filesystem::path& app_data, std::optional<uint64_t> offset);

}  // namespace agents
