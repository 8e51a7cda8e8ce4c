#pragma once
// The AppleScript texts that velk-mac answers on Linux: the volume statements
// and the appearance script. The Mac actions send them; the runner starts
// velk-mac for osascript only when it is handed one of them.
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac_scripts {

inline constexpr std::string_view kAppearanceScript =
    "on run argv\n"
    "    set wanted to item 1 of argv\n"
    "    tell application \"System Events\" to tell appearance preferences\n"
    "        if wanted is \"toggle\" then\n"
    "            set dark mode to not dark mode\n"
    "        else\n"
    "            set dark mode to (wanted is \"on\")\n"
    "        end if\n"
    "        return dark mode\n"
    "    end tell\n"
    "end run";

inline constexpr std::string_view kVolumeStatement = "set volume output volume ";
inline constexpr std::string_view kMutedStatement = "set volume output muted ";

// The level of "set volume output volume N", N from 0 to 100 in plain digits;
// -1 for any other text.
inline int volume_level(std::string_view statement) {
  if (!statement.starts_with(kVolumeStatement)) return -1;
  const std::string_view n = statement.substr(kVolumeStatement.size());
  if (n.empty() || n.size() > 3) return -1;
  int level = 0;
  for (const char c : n) {
    if (c < '0' || c > '9') return -1;
    level = level * 10 + (c - '0');
  }
  return level <= 100 ? level : -1;
}

// 1 for "set volume output muted true", 0 for "... false", -1 otherwise.
inline int muted_value(std::string_view statement) {
  if (!statement.starts_with(kMutedStatement)) return -1;
  const std::string_view v = statement.substr(kMutedStatement.size());
  if (v == "true") return 1;
  if (v == "false") return 0;
  return -1;
}

// Whether osascript's arguments are one to two volume statements, each after
// "-e".
inline bool volume_script(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 4 || args.size() % 2 != 0) return false;
  for (size_t i = 0; i < args.size(); i += 2)
    if (args[i] != "-e" || (volume_level(args[i + 1]) < 0 && muted_value(args[i + 1]) < 0)) return false;
  return true;
}

// Whether osascript's arguments are the appearance script and its mode.
inline bool appearance_script(const std::vector<std::string>& args) {
  return args.size() == 3 && args[0] == "-e" && args[1] == kAppearanceScript &&
         (args[2] == "on" || args[2] == "off" || args[2] == "toggle");
}

}  // namespace platform::mac_scripts
