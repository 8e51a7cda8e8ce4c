#include "toolkit/command.h"

#include <set>
#include <vector>

#include "toolkit/app.h"
#include "util/url.h"

namespace tk {

velk::Result<Json> parse_payload(std::string_view text) {
  // One set of keys per open object; an object that repeats a key gets the
  // marker when it closes.
  std::vector<std::set<std::string>> keys;
  std::vector<std::optional<std::string>> repeated;
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        repeated.emplace_back();
        break;
      case Json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        if (!keys.back().insert(key).second && !repeated.back()) repeated.back() = key;
        break;
      }
      case Json::parse_event_t::object_end:
        if (repeated.back()) parsed[std::string(kDuplicateKey)] = *repeated.back();
        keys.pop_back();
        repeated.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return velk::Err{e.what()};
  }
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

std::optional<std::vector<Grant>> check_access(const AccessRules& rules, std::string_view name,
                                               std::string_view label, std::string_view page_url) {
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
