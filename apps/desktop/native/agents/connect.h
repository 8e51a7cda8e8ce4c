#pragma once
// Connecting Claude Code and Codex to the hook script, disconnecting them,
// the approvals switch, and what the agents' files say about all three.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "util/result.h"

namespace agents {

struct AgentsStatus {
  bool claudeFound = false;
  bool claudeConnected = false;
  bool claudeApprovals = false;
  bool codexFound = false;
  bool codexConnected = false;
  bool operator==(const AgentsStatus&) const = default;
};
void to_json(Json& j, const AgentsStatus& s);

// Read afresh from the agents' files; what cannot be read counts as absent.
AgentsStatus status();

// `agent` is "claude" or "codex". Connect installs the hook script into
// `app_data` first, whatever the agent.
velk::Result<AgentsStatus> connect(std::string_view agent, const std::filesystem::path& app_data);
velk::Result<AgentsStatus> disconnect(std::string_view agent);

// Turns the "PermissionRequest" entry on (connecting Claude Code too) or off.
velk::Result<AgentsStatus> set_approvals(bool on, const std::filesystem::path& app_data);

// The editors of Claude Code's settings. None changes its input; nothing
// means unchanged.
velk::Result<std::optional<Json>> with_claude_hook(const Json& settings, std::string_view command);
velk::Result<std::optional<Json>> with_claude_approvals(const Json& settings, std::string_view command_base);
std::optional<Json> without_events(const Json& settings, const std::vector<std::string>& events);

// Whether the value is a list holding a group with one of the program's hooks.
bool has_ours(const Json& value);
bool claude_connected(const Json& settings);
bool claude_approvals(const Json& settings);

// The editors of Codex's configuration, as lines of text.
velk::Result<std::optional<std::string>> with_codex_notify(std::string_view config, std::string_view script_path);
std::optional<std::string> without_codex_notify(std::string_view config);

// Codex's configuration as text: "" when it is missing; an error when it is
// there but cannot be read as UTF-8 text.
velk::Result<std::string> read_codex_config(const std::filesystem::path& path);

}  // namespace agents
