#pragma once
// After the app data folder moved, the agents' entries that run the hook
// script in the old folder are pointed at a freshly installed one in the new.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"

namespace agents {

struct Repointed {
  std::vector<std::string> agents;    // "claude", then "codex"; those whose file was rewritten
  std::vector<std::string> problems;  // sentences, in the order met
};

// Installs the script in `new_data` and re-points Claude Code's settings and
// Codex's configuration under `home` from the old script to the new one.
// Never fails as a whole.
Repointed moved(const std::filesystem::path& home, const std::filesystem::path& old_data,
                const std::filesystem::path& new_data);

// The settings with every own hook command that begins with `old_base`
// beginning with `new_base` instead; nothing when no command changed.
std::optional<Json> repointed_claude(const Json& settings, std::string_view old_base, std::string_view new_base);

// The configuration with the `notify` line naming `new_path` where it named
// `old_path`; nothing when the line does not change.
std::optional<std::string> repointed_codex(std::string_view config, std::string_view old_path,
                                           std::string_view new_path);

}  // namespace agents
