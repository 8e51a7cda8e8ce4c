#pragma once
// The person's coding projects from the agents' session logs, and starting a
// coding task in a terminal.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace coding {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

struct Project {
  std::string path;
  std::string name;
  std::string agent;  // "claude" or "codex"
  uint64_t age = 0;   // seconds since its newest log changed
};
void to_json(Json& j, const Project& p);

struct Started {
  std::string terminal;  // "iTerm2" or "Terminal"
  bool connected = false;
};
void to_json(Json& j, const Started& s);

// At most 24 projects, newest first. Never fails.
std::vector<Project> projects(const std::filesystem::path& home, Clock::time_point now = Clock::now());

std::vector<std::filesystem::path> newest_folders(const std::filesystem::path& folder);
std::string head(const std::filesystem::path& file);
std::optional<std::filesystem::file_time_type::duration> modified(const std::filesystem::path& file);
std::optional<std::string> cwd_in(std::string_view log);
std::optional<std::filesystem::path> project_path(std::string_view cwd, const std::filesystem::path& home);

// Starts the agent on the task in a new terminal window, in a listed project.
velk::Result<Started> start(std::string_view folder, std::string_view agent, std::string_view task);

// "cd '{folder}' && {agent} '{task}'"; nothing for another agent, a folder
// that holds a control character or a task that cleans to nothing.
std::optional<std::string> command_line(std::string_view folder, std::string_view agent, std::string_view task);
std::optional<std::string> clean_words(std::string_view task);

// True when at least one running application has this bundle identifier.
bool running(std::string_view bundle_identifier);

}  // namespace coding
