#pragma once
// Claude Code's waiting permission requests, as the hook script leaves them
// in the approvals folder, and the person's answers to them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/summary.h"
#include "util/result.h"

namespace agents {

using Clock = std::chrono::system_clock;

// Two runs of 1 to 20 ASCII digits joined by one "-".
bool valid_id(std::string_view id);

// Whole seconds since the file's last change, rounded down; nothing when its
// metadata cannot be read or the change lies after `now`.
std::optional<uint64_t> age_secs(const std::filesystem::path& path, Clock::time_point now = Clock::now());

// The hook input of a request, and its terminal when it names a valid one.
std::pair<Json, std::optional<std::string>> unwrap_hook(Json request);

// The waiting requests, oldest first. Keeps the "alive" stamp fresh and
// clears out requests left behind. Never fails.
std::vector<Approval> waiting(const std::filesystem::path& app_data, Clock::time_point now = Clock::now());

// Writes the answer file for the request `id`: "allow", "deny" or "terminal".
velk::Result<void> answer(const std::filesystem::path& app_data, std::string_view id, std::string_view word);

// "ttys" and 1 to 4 ASCII digits.
bool valid_tty(std::string_view name);

}  // namespace agents
