/*
 * Builds the table of the coding agents' commands: a row ties a name to its body, to the runner
 * that takes it off the main thread and to the names of its arguments. subsystem() hands the table
 * to the program.
 */
#include "agents/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "agents/bodies.h"
#include "agents/usage.h"

namespace agents {

namespace {

std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  namespace c = agents::commands;
  // Params follow the order of the body's own parameters after the app. Arguments of one type,
  // such as path, agent and task, could be swapped here without a type error.
  return {
      row("agents_answer", off_main, c::agents_answer, param<std::string>("id"), param<std::string>("answer")),
      row("agents_approvals", off_main, c::agents_approvals, param<bool>("on")),
      row("agents_connect", off_main, c::agents_connect, param<std::string>("agent")),
      row("agents_disconnect", off_main, c::agents_disconnect, param<std::string>("agent")),
      row("agents_events", off_main, c::agents_events, param<std::optional<uint64_t>>("offset")),
      row("agents_show", off_main, c::agents_show, param<std::string>("tty")),
      row("agents_status", off_main, c::agents_status),
      row("mac_agents_usage", actions_off_main, usage::mac_agents_usage, param<int64_t>("from"), param<int64_t>("to")),
      row("mac_coding_agent_front", actions_off_main, c::mac_coding_agent_front, param<std::string>("tty"),
          param<std::string>("agent")),
      row("mac_coding_projects", actions_off_main, c::mac_coding_projects),
      row("mac_start_coding_task", actions_off_main, c::mac_start_coding_task, param<std::string>("path"),
          param<std::string>("agent"), param<std::string>("task")),
  };
}

}  // namespace

// The second part stays empty: there are rows to join but no steps.
hub::Subsystem subsystem() { return {rows(), {}}; }

}  // namespace agents
