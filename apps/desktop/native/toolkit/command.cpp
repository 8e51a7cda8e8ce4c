#include "toolkit/command.h"

#include <set>
#include <vector>

#include "toolkit/app.h"
#include "util/url.h"

namespace tk {

namespace {

// One open object or array while a payload is parsed.
struct Open {
  bool object = false;
  std::string key;  // object: the key being read
  size_t next = 0;  // array: the index of the next element
  std::set<std::string> keys;
  std::optional<std::string> repeated;
};

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

// The pointer of the innermost open value, from the keys and indexes that
// lead to it.
std::string pointer_of(const std::vector<Open>& open) {
  std::string pointer;
  for (size_t i = 0; i + 1 < open.size(); ++i) {
    if (open[i].object) {
      append_pointer_token(pointer, open[i].key);
    } else {
      append_pointer_token(pointer, std::to_string(open[i].next - 1));
    }
  }
  return pointer;
}

}  // namespace

velk::Result<Payload> parse_payload(std::string_view text) {
  std::vector<Open> open;
  RepeatedKeys repeated;
  auto element_starts = [&] {
    if (!open.empty() && !open.back().object) ++open.back().next;
  };
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        element_starts();
        open.push_back(Open{true});
        break;
      case Json::parse_event_t::array_start:
        element_starts();
        open.push_back(Open{false});
        break;
      case Json::parse_event_t::value: element_starts(); break;
      case Json::parse_event_t::key: {
        auto& top = open.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second && !top.repeated) top.repeated = top.key;
        break;
      }
      case Json::parse_event_t::object_end:
        if (open.back().repeated) repeated.emplace(pointer_of(open), *open.back().repeated);
        open.pop_back();
        break;
      case Json::parse_event_t::array_end: open.pop_back(); break;
    }
    return true;
  };
  try {
    auto value = Json::parse(text.begin(), text.end(), callback);
    return Payload{std::move(value), std::move(repeated)};
  } catch (const Json::exception& e) {
    return velk::Err{e.what()};
  }
}

RepeatedKeys repeated_under(const RepeatedKeys& repeated, std::string_view pointer) {
  RepeatedKeys out;
  for (auto it = repeated.lower_bound(pointer); it != repeated.end() && it->first.starts_with(pointer); ++it) {
    std::string_view rest = std::string_view(it->first).substr(pointer.size());
    if (rest.empty() || rest.front() == '/') out.emplace(std::string(rest), it->second);
  }
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

std::optional<Grant::Origin> origin_of(const AccessRules& rules, std::string_view page_url) {
  auto url = velk::url::parse(page_url);
  if (!url.ok()) return std::nullopt;
  const auto& u = url.value();
  if (u.scheme == kAssetScheme && u.host && *u.host == "localhost" && !u.port) return Grant::Origin::Local;
  if (glob_match(rules.remote, u.href())) return Grant::Origin::Remote;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Grant>> check_access(const AccessRules& rules, std::string_view name, std::string_view label,
                                               std::string_view page_url) {
  for (const auto& denied : rules.denied)
    if (denied == name) return std::nullopt;
  auto it = rules.allowed.find(name);
  if (it == rules.allowed.end()) return std::nullopt;
  const auto origin = origin_of(rules, page_url);
  if (!origin) return std::nullopt;
  std::vector<Grant> kept;
  for (const auto& g : it->second)
    if (g.origin == *origin && glob_match(g.window, label)) kept.push_back(g);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<Json> scope_entries(const AccessRules& rules, std::string_view facility, const std::vector<Grant>& grants) {
  std::vector<Json> out;
  std::set<int> seen;
  for (const auto& g : grants) {
    if (!g.scope || !seen.insert(*g.scope).second) continue;
    if (auto it = rules.command_scopes.find(*g.scope); it != rules.command_scopes.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (auto it = rules.facility_scopes.find(facility); it != rules.facility_scopes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace tk
