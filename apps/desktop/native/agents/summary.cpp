#include "agents/summary.h"

#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;
namespace text = velk::text;

namespace {

constexpr size_t kWhatMax = 600;
constexpr size_t kMaxLines = 10;
constexpr std::string_view kEllipsis = "\u2026";

size_t line_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

std::string_view trim_end(std::string_view s) {
  const std::string_view t = text::trim(s);
  if (t.empty()) return {};
  // trim() keeps the start of `s` only when nothing was cut there.
  const size_t lead = static_cast<size_t>(t.data() - s.data());
  return s.substr(0, lead + t.size());
}

// A line without its "\r" just before the "\n".
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view first_line(std::string_view s) { return without_cr(s.substr(0, s.find('\n'))); }

const std::string* text_at(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The text rule: `what` from T, and whether Allow may be offered by it.
void text_rule(Approval& a, std::string_view t) {
  if (fits(t)) {
    a.what = std::string(text::trim(t));
    a.canAllow = !a.what.empty();
    return;
  }
  std::string head;
  size_t taken = 0;
  for (std::string_view rest = t; taken < kMaxLines && !rest.empty(); ++taken) {
    const size_t end = rest.find('\n');
    if (taken) head += '\n';
    head += without_cr(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  head += kEllipsis;
  a.what = clip(head, kWhatMax);
  a.canAllow = false;
  a.whyNot = std::string(kTooLong);
}

// Path components: "/" first for an absolute path, then the non-empty pieces.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  while (!p.empty()) {
    const size_t end = p.find('/');
    const std::string_view piece = p.substr(0, end);
    if (!piece.empty()) out.push_back(piece);
    p = end == std::string_view::npos ? std::string_view() : p.substr(end + 1);
  }
  return out;
}

// The part of `path` under `base`, compared component by component; nothing
// when it does not lie under it.
std::optional<std::string> under(std::string_view path, std::string_view base) {
  const auto p = components(path), b = components(base);
  if (p.size() < b.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return std::nullopt;
  std::string rest;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

std::string_view last_component(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

void file_rule(Approval& a, const std::string& tool, const Json& hook, const Json& input,
               const std::optional<fs::path>& home) {
  const std::string* given = text_at(input, "file_path");
  if (!given) given = text_at(input, "notebook_path");
  const std::string p = given ? *given : std::string();

  std::optional<std::string> relative;
  const std::string* cwd = text_at(hook, "cwd");
  bool has_dotdot = false;
  for (auto c : components(p)) has_dotdot |= c == "..";
  if (cwd && !has_dotdot) {
    if (!p.empty() && p.front() == '/')
      relative = under(p, *cwd);
    else
      relative = p;
    if (relative && relative->empty()) relative.reset();
  }

  if (relative) {
    a.what = *relative;
  } else {
    std::optional<std::string> in_home;
    if (home) in_home = under(p, home->native());
    a.what = in_home ? "~/" + *in_home : p;
  }
  std::string_view name = last_component(p);
  if (name.empty() || name == "..") name = "a file";
  a.ask = fmt::format("{} {}?", tool == "Write" ? "Write" : "Change", name);
  a.canAllow = relative.has_value();
  if (!a.canAllow) a.whyNot = "It's outside this project.";

  if (tool == "Edit") {
    const std::string* old_text = text_at(input, "old_string");
    const std::string* new_text = text_at(input, "new_string");
    a.detail = "\u2212 " + clip(old_text ? first_line(*old_text) : "", 120) + "\n+ " +
               clip(new_text ? first_line(*new_text) : "", 120);
  } else if (tool == "Write") {
    if (const std::string* content = text_at(input, "content"))
      a.detail = counted(line_count(*content), "line", "lines");
  } else if (tool == "MultiEdit") {
    if (input.is_object()) {
      auto edits = input.find("edits");
      if (edits != input.end() && edits->is_array()) a.detail = counted(edits->size(), "change", "changes");
    }
  }
}

void tool_rule(Approval& a, const std::string& tool, const Json& input) {
  std::vector<std::string> pieces;
  std::string_view rest = tool;
  while (pieces.size() < 2) {
    const size_t at = rest.find("__");
    if (at == std::string_view::npos) break;
    pieces.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  if (pieces.size() == 2 && pieces[0] == "mcp") {
    a.ask = fmt::format("Use {} on {}?", rest, pieces[1]);
  } else {
    a.ask = fmt::format("Use {}?", tool);
  }
  std::string json_text;
  if (!input.is_null() && !(input.is_object() && input.empty()))
    json_text = input.dump(-1, ' ', false, Json::error_handler_t::replace);
  text_rule(a, json_text);
  a.canAllow = fits(json_text);
}

}  // namespace

std::string clip(std::string_view t, size_t max) {
  const std::string_view trimmed = text::trim(t);
  if (text::scalar_count(trimmed) <= max) return std::string(trimmed);
  if (max == 0) return std::string(kEllipsis);
  return std::string(trim_end(text::first_scalars(trimmed, max - 1))) + std::string(kEllipsis);
}

bool fits(std::string_view t) { return text::scalar_count(t) <= kWhatMax && line_count(t) <= kMaxLines; }

void to_json(Json& j, const Approval& a) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["id"] = a.id;
  j["tool"] = a.tool;
  j["project"] = opt(a.project);
  j["session"] = opt(a.session);
  j["ask"] = a.ask;
  j["what"] = a.what;
  j["detail"] = opt(a.detail);
  j["canAllow"] = a.canAllow;
  j["whyNot"] = opt(a.whyNot);
  j["tty"] = opt(a.tty);
}

Approval summarize(std::string_view id, const Json& hook, const std::optional<fs::path>& home) {
  Approval a;
  a.id = std::string(id);
  const std::string* tool_name = text_at(hook, "tool_name");
  a.tool = tool_name ? *tool_name : "a tool";
  if (const std::string* cwd = text_at(hook, "cwd")) {
    const std::string_view name = last_component(*cwd);
    if (!name.empty()) a.project = std::string(name);
  }
  if (const std::string* session = text_at(hook, "session_id")) a.session = *session;

  static const Json kNull;
  const Json* input = &kNull;
  if (hook.is_object()) {
    auto it = hook.find("tool_input");
    if (it != hook.end()) input = &*it;
  }
  const auto input_text = [&](const char* key) {
    const std::string* v = text_at(*input, key);
    return v ? std::string_view(*v) : std::string_view();
  };

  const std::string& tool = a.tool;
  if (tool_name && tool == "Bash") {
    a.ask = "Run this command?";
    text_rule(a, input_text("command"));
    if (const std::string* d = text_at(*input, "description")) a.detail = clip(*d, 160);
  } else if (tool_name && tool == "WebFetch") {
    a.ask = "Open this page?";
    text_rule(a, input_text("url"));
    if (const std::string* d = text_at(*input, "prompt")) a.detail = clip(*d, 160);
  } else if (tool_name && tool == "WebSearch") {
    a.ask = "Search the web for this?";
    text_rule(a, input_text("query"));
  } else if (tool_name && (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit")) {
    file_rule(a, tool, hook, *input, home);
  } else {
    tool_rule(a, tool, *input);
  }
  return a;
}

}  // namespace agents
