#pragma once
// A Claude Code permission request as the notch shows it: a question, what
// exactly would be done, and whether Allow may be offered at all.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/hook.h"

namespace agents {

struct Approval {
  std::string id;
  std::string tool;
  std::optional<std::string> project;
  std::optional<std::string> session;
  std::string ask;
  std::string what;
  std::optional<std::string> detail;
  bool canAllow = false;
  std::optional<std::string> whyNot;
  std::optional<std::string> tty;
};
void to_json(Json& j, const Approval& a);

inline constexpr std::string_view kTooLong = "It's too long to show here in full.";

// The hook input summarised; `home` is nothing when unknown. `tty` is null.
Approval summarize(std::string_view id, const Json& hook, const std::optional<std::filesystem::path>& home);

// Trimmed; when longer than `max` characters, its first max - 1 (trimmed at
// their end) and "…", so never more than `max`.
std::string clip(std::string_view text, size_t max);

// At most 600 characters and at most 10 lines.
bool fits(std::string_view text);

}  // namespace agents
