#pragma once
// The coding agents' commands, as typed bodies. Each runs as blocking work:
// the agents_* commands through the root off_main, the mac_* ones through
// actions::off_main.
#include <cstdint>
#include <optional>
#include <string>

#include "toolkit/app.h"
#include "util/result.h"

namespace agents::commands {

tk::Json agents_status();
velk::Result<tk::Json> agents_connect(tk::App& app, std::string agent);
velk::Result<tk::Json> agents_disconnect(std::string agent);
velk::Result<tk::Json> agents_approvals(tk::App& app, bool on);
velk::Result<void> agents_answer(tk::App& app, std::string id, std::string answer);
velk::Result<tk::Json> agents_events(tk::App& app, std::optional<uint64_t> offset);
velk::Result<std::string> agents_show(std::string tty);

velk::Result<tk::Json> mac_coding_projects();
velk::Result<tk::Json> mac_start_coding_task(std::string path, std::string agent, std::string task);
velk::Result<tk::Json> mac_coding_agent_front(std::string tty, std::string agent);

// The same bodies with the app data folder given, as the ones above call them.
velk::Result<tk::Json> events_in(const std::filesystem::path& app_data, std::optional<uint64_t> offset);

}  // namespace agents::commands
