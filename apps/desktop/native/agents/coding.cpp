/*
 * Turns a project folder, an agent's name and a task into one shell line and has osascript type it
 * into a new terminal window. start() takes only a folder that projects() lists, and
 * command_line() refuses control characters in the folder but cleans them out of the task. Both
 * are then quoted for the shell, and the line reaches AppleScript as an argument, never as part of
 * the script's text.
 */
#include "agents/coding.h"

#include <algorithm>
#include <chrono>

#include "agents/connect.h"
#include "common/helpers.h"
#include "common/programs.h"
#include "platform/run.h"
#include "platform/running_apps.h"
#include "util/text.h"
#include "util/utf16.h"

namespace coding {
using velk::Err;
using velk::Result;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMostCharacters = 600;

constexpr std::string_view kTerminalStart =
    "on run argv\n"
    "  tell application id \"com.apple.Terminal\"\n"
    "    do script (item 1 of argv)\n"
    "    activate\n"
    "  end tell\n"
    "  return \"ok\"\n"
    "end run";

constexpr std::string_view kItermStart =
    "on run argv\n"
    "  tell application id \"com.googlecode.iterm2\"\n"
    "    set theWindow to (create window with default profile)\n"
    "    tell current session of theWindow to write text (item 1 of argv)\n"
    "    activate\n"
    "  end tell\n"
    "  return \"ok\"\n"
    "end run";

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The code points of valid UTF-8.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The first byte gives the length. For é, bytes C3 A9, len is 2 and the value is (3 << 6) |
    // 0x29, which is E9.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// Read as the task is: bytes that are not UTF-8 count as U+FFFD.
bool holds_control(std::string_view s) {
  const std::u32string chars = code_points(velk::text::utf8_lossy(s));
  return std::any_of(chars.begin(), chars.end(), is_control);
}

}  // namespace

void to_json(Json& j, const Started& s) {
  j = Json::object();
  j["terminal"] = s.terminal;
  j["connected"] = s.connected;
}

bool running(std::string_view bundle_identifier) {
  return !platform::running_apps_with_bundle_id(bundle_identifier).empty();
}

std::optional<std::string> clean_words(std::string_view task) {
  // Bytes that are not UTF-8 become U+FFFD first, so every later step works
  // on characters.
  const std::u32string chars = code_points(velk::text::utf8_lossy(task));
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : chars) {
    if (velk::text::is_white_space(c)) {
      // White space before the first word leaves this false, and a space still pending at the end
      // is never written, so runs shrink to one space between words.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::u32string kept;
  // Control characters go only after white space has been joined. Tab and newline are both, and
  // dropped first they would glue words: "a", newline, "b" would become "ab".
  for (char32_t c : joined)
    if (!is_control(c)) kept.push_back(c);
  // A task that began with "-" could be read by the agent as an option. "-- !fix -x" becomes "fix
  // -x"; marks further in stay.
  size_t first = 0;
  while (first < kept.size() && (kept[first] == U' ' || kept[first] == U'!' || kept[first] == U'-')) ++first;
  std::string out;
  for (size_t i = first; i < kept.size(); ++i) velk::utf16::append_utf8(out, kept[i]);
  // A control character dropped from the end can leave the space before it.
  const std::string trimmed(velk::text::trim(out));
  // Counted in characters, not bytes: 600 pass, and 601 are refused rather than cut short.
  if (trimmed.empty() || velk::text::scalar_count(trimmed) > kMostCharacters) return std::nullopt;
  return trimmed;
}

std::optional<std::string> command_line(std::string_view folder, std::string_view agent, std::string_view task) {
  if (agent != "claude" && agent != "codex") return std::nullopt;
  // The folder is typed into a terminal, whose line editing acts on control
  // characters even inside quotes; taking them out would name another folder.
  if (holds_control(folder)) return std::nullopt;
  auto cleaned = clean_words(task);
  if (!cleaned) return std::nullopt;
  return "cd " + shell_quoted(velk::text::utf8_lossy(folder)) + " && " + std::string(agent) + " " +
         shell_quoted(*cleaned);
}

Result<Started> start(std::string_view folder, std::string_view agent, std::string_view task) {
  auto home = actions::home();
  if (!home.ok()) return Err{home.error()};
  std::optional<std::string> project;
  for (auto& p : projects(home.value()))
    if (p.path == folder) {
      project = std::move(p.path);
      break;
    }
  if (!project) return Err{"Velk only starts a coding agent in a project one has worked in."};
  // command_line() would refuse this folder too, but with no reason, and the person would be told
  // that the task was at fault.
  if (holds_control(*project))
    return Err{"That project's folder name holds a control character, so it can't be typed into a terminal."};
  auto line = command_line(*project, agent, task);
  if (!line) return Err{"That task can't be handed over as it is: say it in a sentence or two."};

  // iTerm2 is used only when it is already running; otherwise Terminal is, which needs no check.
  const bool iterm = running("com.googlecode.iterm2");
  const std::string app = iterm ? "iTerm2" : "Terminal";
  auto ran = actions::run(actions::programs::osascript(),
                          {"-e", std::string(iterm ? kItermStart : kTerminalStart), *line}, 60s);
  if (!ran.ok()) return Err{ran.error()};
  if (!ran.value().ok) {
    const std::string& err = ran.value().err;
    // macOS refused to let the program control the terminal. The prefix, as in
    // "automation:iTerm2", lets a caller tell this from other failures.
    if (err.find("-1743") != std::string::npos || err.find("Not authorized") != std::string::npos)
      return Err{"automation:" + app};
    return Err{actions::clip(err, 200)};
  }
  const auto status = agents::status();
  // command_line() has refused other names by now, so what is not "claude" is "codex".
  return Started{app, agent == "claude" ? status.claudeConnected : status.codexConnected};
}

}  // namespace coding
