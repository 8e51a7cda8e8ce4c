#pragma once
// An agent's terminal to the front: the process table from /bin/ps, the
// lineage of the processes on a terminal device, and the terminal apps'
// scripts that choose the window and tab.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace agents {

struct ProcessRow {
  int32_t parent = 0;
  std::string tty;  // "" when the line has no third word
};
using ProcessTable = std::map<int32_t, ProcessRow>;

// Lines of "pid ppid tty"; lines without two numbers are skipped, a later
// line for the same id wins.
ProcessTable process_table(std::string_view listing);

// The processes on `device`, lowest first, each followed by those of its
// ancestors not listed yet; at most 32 ids per walk, never 0 or 1.
std::vector<int32_t> lineage(const ProcessTable& table, std::string_view device);

}  // namespace agents

namespace terminal {

struct App {
  std::string bundle;
  std::string name;
};

// The terminal app that holds the device, brought to the front.
velk::Result<App> show_app(std::string_view device);

// The regular app with a bundle identifier that the process is.
std::optional<App> app_of(int32_t pid);

}  // namespace terminal

namespace coding {

struct Front {
  std::string bundle;
  std::string terminal;
};
void to_json(nlohmann::ordered_json& j, const Front& f);

// The agent's terminal to the front, when the agent still runs in its
// foreground; else "agent-gone".
velk::Result<Front> front(std::string_view device, std::string_view agent);

bool agent_in_front(std::string_view listing, std::string_view device, std::string_view agent);

}  // namespace coding
