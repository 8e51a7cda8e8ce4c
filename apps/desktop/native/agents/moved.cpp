#include "agents/moved.h"

#include <fstream>
#include <iterator>

#include "agents/codex.h"
#include "agents/lines_with_endings.h"
#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;

std::optional<Json> repointed_claude(const Json& settings, std::string_view old_base, std::string_view new_base) {
  if (!settings.is_object()) return std::nullopt;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return std::nullopt;

  Json out = settings;
  bool changed = false;
  for (auto& [event, groups] : out["hooks"].items()) {
    (void)event;
    if (!groups.is_array()) continue;
    for (auto& group : groups) {
      if (!group.is_object()) continue;
      auto list = group.find("hooks");
      if (list == group.end() || !list->is_array()) continue;
      for (auto& hook : *list) {
        if (!hook.is_object()) continue;
        auto command = hook.find("command");
        if (command == hook.end() || !command->is_string()) continue;
        const std::string& text = command->get_ref<const std::string&>();
        if (text.find(kMarker) == std::string::npos || text.rfind(old_base, 0) != 0) continue;
        *command = std::string(new_base) + text.substr(old_base.size());
        changed = true;
      }
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::string> repointed_codex(std::string_view config, std::string_view old_path,
                                           std::string_view new_path) {
  const auto line = notify_line(config);
  if (!line || line->find(kMarker) == std::string::npos) return std::nullopt;
  const std::string old_form = toml_string(old_path);
  const size_t at = line->find(old_form);
  if (at == std::string::npos) return std::nullopt;
  std::string new_line = *line;
  new_line.replace(at, old_form.size(), toml_string(new_path));

  std::string out;
  out.reserve(config.size() + new_line.size());
  bool replaced = false;
  for (const auto [text, ending] : lines_with_endings(config)) {
    if (!replaced && text == *line) {
      out += new_line;
      replaced = true;
    } else {
      out += text;
    }
    out += ending;
  }
  if (!replaced) return std::nullopt;
  return out;
}

namespace {

// The file as text; empty when it cannot be read.
std::string read_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || velk::text::utf8_lossy(text) != text) return {};
  return text;
}

}  // namespace

Repointed moved(const fs::path& home, const fs::path& old_data, const fs::path& new_data) {
  Repointed r;
  const std::string old_script = path_text(old_data / kScriptName);
  auto installed = install_script(new_data);
  if (!installed.ok()) {
    r.problems.push_back(installed.error());
    return r;
  }
  const std::string new_script = path_text(installed.value());
  std::lock_guard lock(edit_mutex());

  [&] {
    const fs::path settings_path = home / ".claude" / "settings.json";
    auto settings = read_json(settings_path);
    if (!settings.ok()) return r.problems.push_back(settings.error());
    auto changed = repointed_claude(settings.value(), agents::quoted(old_script), agents::quoted(new_script));
    if (!changed) return;
    if (auto kept = keep_copy(settings_path); !kept.ok()) return r.problems.push_back(kept.error());
    if (auto written = write_text(settings_path, settings_text(*changed)); !written.ok()) {
      return r.problems.push_back(written.error());
    }
    r.agents.emplace_back("claude");
  }();

  [&] {
    const fs::path config_path = home / ".codex" / "config.toml";
    auto changed = repointed_codex(read_or_empty(config_path), old_script, new_script);
    if (!changed) return;
    if (auto kept = keep_copy(config_path); !kept.ok()) return r.problems.push_back(kept.error());
    if (auto written = write_text(config_path, *changed); !written.ok()) return r.problems.push_back(written.error());
    r.agents.emplace_back("codex");
  }();
  return r;
}

}  // namespace agents
