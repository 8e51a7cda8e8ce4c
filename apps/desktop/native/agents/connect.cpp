/*
 * Puts the program's hook into Claude Code's settings and Codex's configuration, takes it out, and
 * tells whether it is there. The with_* and without_* editors work on values in memory and return
 * nothing when there is nothing to change. connect(), disconnect() and set_approvals() hold
 * edit_mutex(), read a file, pass it through the editors and write only a changed result. The
 * program's entries are known by kMarker alone, so other hooks and lines stay.
 */
#include "agents/connect.h"

#include <array>

#include <fmt/format.h>

#include "agents/codex.h"
#include "agents/lines_with_endings.h"
#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

// Claude Code counts as connected only with the hook under all three. disconnect() names the same
// events in a list of its own, so a new one must be added there too.
constexpr std::array<const char*, 3> kReportEvents = {"UserPromptSubmit", "Notification", "Stop"};
constexpr std::string_view kNotSettingsObject = "Claude Code's settings.json is not an object; Velk left it alone.";
constexpr std::string_view kHooksNotObject = "Claude Code's \"hooks\" is not an object; Velk left it alone.";
constexpr std::string_view kUnreadableCodex = "Codex's config.toml could not be read; Velk left it alone.";

fs::path settings_path(const fs::path& home) { return home / ".claude" / "settings.json"; }
fs::path config_path(const fs::path& home) { return home / ".codex" / "config.toml"; }

// The marker may stand anywhere in the command, so quotes around the path or an argument after it,
// such as --approve, make no difference.
bool is_ours(const Json& hook) {
  if (!hook.is_object()) return false;
  auto command = hook.find("command");
  return command != hook.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(kMarker) != std::string::npos;
}

std::string not_a_list(std::string_view event) {
  return fmt::format("Claude Code's \"{}\" hooks are not a list; Velk left them alone.", event);
}

// An event holds a list of groups, and a group holds its own "hooks" list, so even a single hook
// needs this wrapping.
Json group_of(Json hook) { return Json{{"hooks", Json::array({std::move(hook)})}}; }

// The settings' "hooks" object for adding to, made when missing; an error
// sentence when the settings or "hooks" are of the wrong kind.
Result<Json*> hooks_for_adding(Json& out) {
  // Null counts as settings that do not exist yet.
  if (out.is_null()) out = Json::object();
  if (!out.is_object()) return Err{std::string(kNotSettingsObject)};
  if (!out.contains("hooks")) out["hooks"] = Json::object();
  Json& hooks = out["hooks"];
  if (!hooks.is_object()) return Err{std::string(kHooksNotObject)};
  // The pointer leads into `out`, so it holds only while `out` is neither moved nor destroyed.
  return &hooks;
}

// Keeps a copy of the settings file, then writes the value in its form.
Result<void> write_settings(const fs::path& path, const Json& value, bool keep) {
  if (keep) VELK_TRY(keep_copy(path));
  std::string text;
  // The text is made in full before the file is touched, so a value that can't be written out
  // leaves the settings as they were.
  try {
    text = settings_text(value);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  return write_text(path, text);
}

}  // namespace

void to_json(Json& j, const AgentsStatus& s) {
  j = Json::object();
  j["claudeFound"] = s.claudeFound;
  j["claudeConnected"] = s.claudeConnected;
  j["claudeApprovals"] = s.claudeApprovals;
  j["codexFound"] = s.codexFound;
  j["codexConnected"] = s.codexConnected;
}

// Groups and hooks of another shape are passed over, not reported, so one odd entry does not hide
// ours further on.
bool has_ours(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& group : value) {
    if (!group.is_object()) continue;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks)
      if (is_ours(hook)) return true;
  }
  return false;
}

bool claude_connected(const Json& settings) {
  for (const char* event : kReportEvents) {
    const auto pointer = Json::json_pointer(std::string("/hooks/") + event);
    // The contains() test comes first because at() throws when the event is missing.
    if (!settings.is_object() || !settings.contains(pointer) || !has_ours(settings.at(pointer))) return false;
  }
  return true;
}

bool claude_approvals(const Json& settings) {
  if (!settings.is_object()) return false;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  auto asks = hooks->find("PermissionRequest");
  return asks != hooks->end() && has_ours(*asks);
}

Result<std::optional<Json>> with_claude_hook(const Json& settings, std::string_view command) {
  // All edits go into this copy. An error at a later event drops it whole, so half a change never
  // gets out.
  Json out = settings;
  auto hooks = hooks_for_adding(out);
  if (!hooks.ok()) return Err{hooks.error()};
  bool added = false;
  for (const char* event : kReportEvents) {
    Json& h = *hooks.value();
    if (!h.contains(event)) h[event] = Json::array();
    Json& list = h[event];
    if (!list.is_array()) return Err{not_a_list(event)};
    // Checked event by event, which repairs a partial connection: with the hook only under "Stop",
    // the other two get it and "Stop" gets no second one.
    if (has_ours(list)) continue;
    list.push_back(group_of(Json{{"type", "command"}, {"command", std::string(command)}}));
    added = true;
  }
  if (!added) return std::optional<Json>();
  return std::optional<Json>(std::move(out));
}

Result<std::optional<Json>> with_claude_approvals(const Json& settings, std::string_view command_base) {
  Json out = settings;
  auto hooks = hooks_for_adding(out);
  if (!hooks.ok()) return Err{hooks.error()};
  Json& h = *hooks.value();
  if (!h.contains("PermissionRequest")) h["PermissionRequest"] = Json::array();
  Json& list = h["PermissionRequest"];
  // has_ours() is false for a value that is not a list, so such a value still reaches the error
  // below.
  if (has_ours(list)) return std::optional<Json>();
  if (!list.is_array()) return Err{not_a_list("PermissionRequest")};
  // The base must come already quoted for the shell, since " --approve" is simply added after it
  // as a word of its own.
  list.push_back(
      group_of(Json{{"type", "command"}, {"command", std::string(command_base) + " --approve"}, {"timeout", 330}}));
  return std::optional<Json>(std::move(out));
}

std::optional<Json> without_events(const Json& settings, const std::vector<std::string>& events) {
  if (!settings.is_object()) return std::nullopt;
  auto found = settings.find("hooks");
  if (found == settings.end() || !found->is_object()) return std::nullopt;

  // The hooks below are moved out of this copy, never out of the caller's settings.
  Json out = settings;
  Json& hooks = out["hooks"];
  bool removed = false;
  for (const auto& event : events) {
    auto list = hooks.find(event);
    if (list == hooks.end() || !list->is_array()) continue;
    Json kept_groups = Json::array();
    for (auto& group : *list) {
      if (group.is_object()) {
        auto inner = group.find("hooks");
        if (inner != group.end() && inner->is_array()) {
          Json kept = Json::array();
          for (auto& hook : *inner) {
            if (is_ours(hook))
              removed = true;
            else
              kept.push_back(std::move(hook));
          }
          *inner = std::move(kept);
          // A group left without hooks is dropped, but one that still holds someone else's hook
          // stays with its other keys.
          if (inner->empty()) continue;
        }
      }
      kept_groups.push_back(std::move(group));
    }
    // Emptiness works its way up: when the last group goes, the event's key goes, and when the
    // last event goes, "hooks" itself does. {"hooks": {"Stop": [a group with only our hook]}} ends
    // as {}.
    if (kept_groups.empty()) {
      hooks.erase(event);  // ordered_json: the keys after it keep their order
    } else {
      *list = std::move(kept_groups);
    }
  }
  if (hooks.empty()) out.erase("hooks");
  // Dropping groups that were already empty is no reason to write, so without a hook of ours
  // removed the copy is discarded.
  if (!removed) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> with_codex_notify(std::string_view config, std::string_view script_path) {
  if (auto line = notify_line(config)) {
    // A second top-level notify key would make the file invalid TOML, so an existing line means
    // either that the work is done or that another program has the place.
    if (line->find(kMarker) != std::string::npos) return std::optional<std::string>();
    return Err{"Codex already runs a notify program of its own; Velk left it alone."};
  }
  // The line goes at the very top because a key written after a table header would belong to that
  // table.
  std::string out =
      fmt::format("notify = [{}]  # Velk: shows in the notch when Codex finishes\n", toml_string(script_path));
  out += config;
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> without_codex_notify(std::string_view config) {
  const auto line = notify_line(config);
  if (!line || line->find(kMarker) == std::string::npos) return std::nullopt;
  std::string out;
  out.reserve(config.size());
  bool left_out = false;
  for (const auto [text, ending] : lines_with_endings(config)) {
    // Only the first match is left out; the same text further down, perhaps inside a table, stays.
    // The other lines keep their own endings, so a file with mixed endings comes back otherwise
    // unchanged.
    if (!left_out && text == *line) {
      left_out = true;
      continue;
    }
    out += text;
    out += ending;
  }
  return out;
}

Result<std::string> read_codex_config(const fs::path& path) {
  std::string text;
  // read_whole() gives an errno, or 0 when it worked. A missing file reads as empty text so that
  // connect() can start one; other errors stop the edit.
  if (const int e = read_whole(path, text)) {
    if (e == ENOENT) return std::string();
    return Err{std::string(kUnreadableCodex)};
  }
  // The lossy form differs from the text only when some bytes were not UTF-8.
  if (velk::text::utf8_lossy(text) != text) return Err{std::string(kUnreadableCodex)};
  return text;
}

// Must not take edit_mutex(): connect(), disconnect() and set_approvals() call this while they
// hold it, and a std::mutex can't be locked twice by one thread. Without a home folder every field
// stays false.
AgentsStatus status() {
  AgentsStatus s;
  auto home = agents::home();
  if (!home.ok()) return s;
  std::error_code ec;
  s.claudeFound = fs::is_directory(home.value() / ".claude", ec);
  s.codexFound = fs::is_directory(home.value() / ".codex", ec);
  auto config = read_codex_config(config_path(home.value()));
  if (config.ok()) {
    const auto line = notify_line(config.value());
    s.codexConnected = line && line->find(kMarker) != std::string::npos;
  }
  auto settings = read_json(settings_path(home.value()));
  if (settings.ok()) {
    s.claudeConnected = claude_connected(settings.value());
    s.claudeApprovals = claude_approvals(settings.value());
  }
  return s;
}

Result<AgentsStatus> connect(std::string_view agent, const fs::path& app_data) {
  auto home = agents::home();
  if (!home.ok()) return Err{home.error()};
  std::lock_guard lock(edit_mutex());
  auto script = install_script(app_data);
  if (!script.ok()) return Err{script.error()};
  const std::string script_text = path_text(script.value());

  if (agent == "codex") {
    const fs::path path = config_path(home.value());
    auto config = read_codex_config(path);
    if (!config.ok()) return Err{config.error()};
    auto changed = with_codex_notify(config.value(), script_text);
    if (!changed.ok()) return Err{changed.error()};
    // Connecting again changes nothing, so it neither writes the file nor makes a new copy. When
    // the copy can't be kept, the file is not written.
    if (changed.value()) {
      VELK_TRY(keep_copy(path));
      VELK_TRY(write_text(path, *changed.value()));
    }
  } else if (agent == "claude") {
    const fs::path path = settings_path(home.value());
    auto settings = read_json(path);
    if (!settings.ok()) return Err{settings.error()};
    // Claude Code runs the command through a shell, so the path is quoted for one here. Codex gets
    // it as a list item, which toml_string() quotes.
    auto changed = with_claude_hook(settings.value(), agents::quoted(script_text));
    if (!changed.ok()) return Err{changed.error()};
    if (changed.value()) VELK_TRY(write_settings(path, *changed.value(), /*keep=*/true));
  } else {
    return Err{"Claude Code or Codex."};
  }
  return status();
}

Result<AgentsStatus> disconnect(std::string_view agent) {
  auto home = agents::home();
  if (!home.ok()) return Err{home.error()};
  std::lock_guard lock(edit_mutex());
  if (agent == "codex") {
    const fs::path path = config_path(home.value());
    auto config = read_codex_config(path);
    // What cannot be read holds no line of the program's to take out.
    if (config.ok()) {
      if (auto changed = without_codex_notify(config.value())) VELK_TRY(write_text(path, *changed));
    }
  } else if (agent == "claude") {
    const fs::path path = settings_path(home.value());
    auto settings = read_json(path);
    if (!settings.ok()) return Err{settings.error()};
    // "PermissionRequest" is in the list too, so disconnecting also turns approvals off.
    if (auto changed =
            without_events(settings.value(), {"UserPromptSubmit", "Notification", "Stop", "PermissionRequest"}))
      VELK_TRY(write_settings(path, *changed, /*keep=*/false));
  } else {
    return Err{"Claude Code or Codex."};
  }
  return status();
}

Result<AgentsStatus> set_approvals(bool on, const fs::path& app_data) {
  auto home = agents::home();
  if (!home.ok()) return Err{home.error()};
  std::lock_guard lock(edit_mutex());
  const fs::path path = settings_path(home.value());
  auto settings = read_json(path);
  if (!settings.ok()) return Err{settings.error()};

  std::optional<Json> to_write;
  if (on) {
    auto script = install_script(app_data);
    if (!script.ok()) return Err{script.error()};
    const std::string base = agents::quoted(path_text(script.value()));
    auto connected = with_claude_hook(settings.value(), base);
    if (!connected.ok()) return Err{connected.error()};
    // The second edit builds on the first one's result, or on the settings as read when the report
    // hooks were already there.
    auto asked = with_claude_approvals(connected.value() ? *connected.value() : settings.value(), base);
    if (!asked.ok()) return Err{asked.error()};
    // `asked` holds both edits when it has a value. When only the report hooks were missing,
    // `connected` is written, and when neither edit changed anything, nothing is.
    to_write = asked.value() ? std::move(asked.value()) : std::move(connected.value());
  } else {
    // Only the approvals entry goes; the report hooks stay, so Claude Code remains connected.
    to_write = without_events(settings.value(), {"PermissionRequest"});
  }
  if (to_write) VELK_TRY(write_settings(path, *to_write, /*keep=*/true));
  return status();
}

}  // namespace agents
