#include "agents/commands.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace agents {

std::vector<tk::cmd::Row> command_rows() {
  using namespace tk::cmd;
  using tk::Json;
  return {
      unbuilt("agents_answer", off_main, param<std::string>("id"), param<std::string>("answer")),
      unbuilt("agents_approvals", off_main, param<bool>("on")),
      unbuilt("agents_connect", off_main, param<std::string>("agent")),
      unbuilt("agents_disconnect", off_main, param<std::string>("agent")),
      unbuilt("agents_events", off_main, param<std::optional<uint64_t>>("offset")),
      unbuilt("agents_show", off_main, param<std::string>("tty")),
      unbuilt("agents_status", off_main),
      unbuilt("mac_agents_usage", actions_off_main, param<int64_t>("from"), param<int64_t>("to")),
      unbuilt("mac_coding_agent_front", actions_off_main, param<std::string>("tty"), param<std::string>("agent")),
      unbuilt("mac_coding_projects", actions_off_main),
      unbuilt("mac_start_coding_task", actions_off_main, param<std::string>("path"), param<std::string>("agent"), param<std::string>("task")),
  };
}

}  // namespace agents
