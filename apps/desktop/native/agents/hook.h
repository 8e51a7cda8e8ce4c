#pragma once
// The hook script that the coding agents run, and the helpers with which the
// program installs it and reads and safely rewrites the agents' own files.
// The program and the agents share nothing but these files.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/fd.h"
#include "util/result.h"

namespace agents {

using Json = nlohmann::ordered_json;

// How the program knows its own entries in the agents' settings: the script's
// file name, anywhere in a hook command or a `notify` line.
inline constexpr std::string_view kMarker = "velkos-agent-event";

// Names inside the app data folder.
inline constexpr std::string_view kScriptName = "bin/velkos-agent-event";
inline constexpr std::string_view kEventLogName = "agent-events.jsonl";
inline constexpr std::string_view kApprovalsName = "approvals";

// The two constants the script carries: how old the alive stamp may be, and
// how many 0.25 s rounds a permission request waits for its answer.
struct ScriptLimits {
  int fresh_seconds = 30;
  int rounds = 1200;
};

// Reads a regular file whole into `out` (a FIFO never blocks it); 0 or the
// errno of the failure (ENOENT when missing, EISDIR for a folder).
int read_whole(const std::filesystem::path& path, std::string& out);

// HOME, when it is absolute; else "This Mac has no home folder set.".
velk::Result<std::filesystem::path> home();

// The text between single quotes, each single quote written as '\''.
std::string quoted(std::string_view text);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The hook script's text for this event log and approvals folder.
std::string script(const std::filesystem::path& events, const std::filesystem::path& approvals,
                   const ScriptLimits& limits = {});

// Writes the script (mode 755) and the approvals folder into the app data
// folder; answers the script's path.
velk::Result<std::filesystem::path> install_script(const std::filesystem::path& app_data,
                                                   const ScriptLimits& limits = {});

// A settings file as JSON, keys in the file's order; null when the file is
// missing or blank.
velk::Result<Json> read_json(const std::filesystem::path& path);

// The settings form: two-blank indentation and one line feed at the end.
std::string settings_text(const Json& value);

// Copies the file beside itself as "{name}.{ext}.before-velkos" once: a copy
// that exists is never overwritten, a missing file needs none.
velk::Result<void> keep_copy(const std::filesystem::path& path);

// Replaces the file whole: the text goes to "{stem}.velkos-new" beside it,
// which takes the old file's mode and is renamed over it.
velk::Result<void> write_text(const std::filesystem::path& path, std::string_view text);

// Held around every read-change-write of Claude Code's settings or Codex's
// configuration, so that two commands at once cannot lose an edit.
std::mutex& edit_mutex();

// Makes the folder with its parents and opens it into `out`, never through a
// link at its own name, and gives it to the owner alone (0700), an existing
// one too. When only that last step fails, `out` is still set.
std::error_code open_private_folder(const std::filesystem::path& folder, velk::Fd& out);

// Creates the event log empty for the owner alone (0600) when it is missing,
// and narrows it to that when it is wider: the hook script appends under the
// agent's umask. Failures are ignored.
void keep_event_log_private(const std::filesystem::path& app_data);

}  // namespace agents
