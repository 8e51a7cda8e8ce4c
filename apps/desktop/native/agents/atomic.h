#pragma once
// Putting the agents' shared files in place whole, and the one lock under
// which the program edits the agents' own files.
//
// FIXME: swap replace_whole for util's shared atomic writer once it lands;
// every whole-file write of agents/ goes through it.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace agents {

struct WriteFailure {
  bool renaming = false;  // false: writing the temporary file failed
  int error = 0;          // errno
};

// Writes `text` to `temp` beside `target` and renames it over `target`.
// The temporary file is never opened through a link; with `exclusive` it must
// not exist yet. It takes the mode of the file it replaces (through a link,
// the link target's), or `mode` when there is none, before any byte goes in,
// and is flushed before the rename. With `remove_temp` a temporary file left
// by a failure is removed.
std::optional<WriteFailure> replace_whole(const std::filesystem::path& target, const std::filesystem::path& temp,
                                          std::string_view text, mode_t mode, bool exclusive, bool remove_temp);

// A temporary name of its own beside `target`: its file name, then
// ".{pid}-{random}" and `suffix`.
std::filesystem::path unique_temp(const std::filesystem::path& target, std::string_view suffix);

// Held around every read-change-write of Claude Code's settings or Codex's
// configuration, so that two commands at once cannot lose an edit.
std::mutex& edit_mutex();

// The system's text for an errno.
std::string error_text(int err);

}  // namespace agents
