#pragma once
// Which apps make the Mac work, and how the machine as a whole is doing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace health {

struct Process {
  std::string comm;
  double cpu = 0;
  uint64_t rss = 0;  // KiB
};

struct AppLoad {
  std::string name;
  std::optional<std::string> bundle_id;
  double cpu = 0;
  uint64_t memory_mb = 0;
  uint32_t processes = 0;
  bool app = false;
};
void to_json(tk::Json& j, const AppLoad& a);

struct Load {
  std::vector<AppLoad> apps;
  uint32_t cores = 0;
  double memory_gb = 0;
  std::string memory_pressure;
  uint64_t swap_used_mb = 0;
  std::string thermal;
  double hours_since_restart = 0;
};
void to_json(tk::Json& j, const Load& l);

// A running application by its bundle path.
struct RunningBundle {
  std::string name;
  std::optional<std::string> bundle_id;
  bool regular = false;
};

// ps's lines of CPU percentage, resident KiB and command; unreadable lines
// (and values that are not finite numbers) are skipped.
std::vector<Process> parse_ps(std::string_view out);
// The outermost app bundle of a path, or nothing.
std::optional<std::string> bundle_path(std::string_view path);
// The six groups that use the most CPU, then those of the three that use the
// most memory that are not among them.
std::vector<AppLoad> aggregate(const std::vector<Process>& processes,
                               const std::map<std::string, RunningBundle, std::less<>>& running);
velk::Result<Load> load();

// Hiding, quitting and showing apps by their shown names; never the program
// itself, never quitting Finder.
velk::Result<std::string> hide_app(std::string name);
velk::Result<std::vector<std::string>> hide_others(std::optional<std::string> keep);
velk::Result<std::string> quit(std::string name);
std::vector<std::string> show_all();

}  // namespace health
