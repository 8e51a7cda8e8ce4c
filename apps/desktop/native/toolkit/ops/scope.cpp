/*
 * Decides whether a page may touch a path and gives back the path to work on. FsScope::of sorts a
 * call's entries into allowed and read-only patterns; check normalizes the sent path, follows its
 * links and compares the outcome with patterns resolved the same way. Callers must use the
 * returned path, not the text the page sent, because that is the one that was compared. With no
 * rules both lists stay empty and check refuses everything.
 */
#include "toolkit/ops/scope.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "toolkit/app.h"
#include "toolkit/ops/paths.h"

namespace tk::ops {
namespace {

constexpr int kMaxLinks = 40;  // as the system's own limit

// Empty parts are dropped, so /a//b gives a and b. The leading slash is lost as well, and whoever
// needs to know about it must look at the text.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::optional<std::string> read_link(const std::string& path, size_t size_hint) {
  std::string target(size_hint + 1, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without saying so and adds no end mark. An answer that fills the
    // buffer may therefore be incomplete, and is read again with twice the room.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::string> fill_variable(const App& app, const std::string& pattern) {
  if (!pattern.starts_with('$')) return pattern;
  for (auto name : paths::directory_names()) {
    std::string variable = "$";
    for (char c : name) variable += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (!pattern.starts_with(variable)) continue;
    const std::string rest = pattern.substr(variable.size());
    // The variable must end here, so $HOMEWORK is not taken for $HOME.
    if (!rest.empty() && rest.front() != '/') continue;
    auto folder = paths::directory(app, name);
    if (!folder.ok()) return std::nullopt;
    return folder.value() + rest;
  }
  return std::nullopt;
}

// Whether the resolved path `p` is what the pattern names.
bool matches(const std::string& pattern, const std::string& p) {
  const bool below = pattern.ends_with("/**");
  const std::string base = below ? pattern.substr(0, pattern.size() - 3) : pattern;
  if (!paths::is_absolute(base) || base.find('*') != std::string::npos || base.find('\0') != std::string::npos)
    return false;
  // The folder is resolved the same way, so that a link on the way to it
  // (a HOME behind a link) does not lock the pages out.
  auto folder = resolve_links(paths::normalize(base));
  if (!folder.ok()) return false;
  const std::string& f = folder.value();
  if (!below) return p == f;
  const std::string prefix = f == "/" ? f : f + "/";
  return p.size() > prefix.size() && p.starts_with(prefix);
}

}  // namespace

// pending is a stack with the next part at its back, and out is the part of the path already free
// of links.
velk::Result<std::string> resolve_links(const std::string& path) {
  std::vector<std::string> pending = split(path);
  std::reverse(pending.begin(), pending.end());
  std::string out;  // "" is the root
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // out holds no links, so cutting its last part gives the true parent; at the root it stays
      // the root.
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    std::string next = out + "/" + part;
    struct stat st {};
    // A part that lstat cannot find is kept as it is, so a file yet to be made can be checked too.
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Counted over the whole path, which ends a loop of links pointing at each other.
      if (++links > kMaxLinks) return velk::Err{"too many levels of symbolic links"};
      auto target = read_link(next, static_cast<size_t>(st.st_size));
      if (!target || target->empty()) return velk::Err{fmt::format("could not read the link {}", next)};
      // A relative target goes on from the folder holding the link, which out still names because
      // next was not taken over.
      if (target->front() == '/') out.clear();
      auto parts = split(*target);
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      continue;
    }
    out = std::move(next);
  }
  return out.empty() ? std::string("/") : out;
}

FsScope FsScope::of(const App& app, const std::vector<Grant>& grants) {
  FsScope scope;
  if (!app.rules()) return scope;
  for (const auto& entry : scope_entries(*app.rules(), "fs", grants)) {
    if (!entry.is_object()) continue;
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) continue;
    auto pattern = fill_variable(app, it->get<std::string>());
    if (!pattern) continue;
    const auto writable = entry.find("writable");
    // Just a literal false makes an entry read-only; without the key it is an ordinary allowed
    // one.
    if (writable != entry.end() && *writable == false) {
      scope.read_only_.push_back(std::move(*pattern));
    } else {
      scope.patterns_.push_back(std::move(*pattern));
    }
  }
  return scope;
}

velk::Result<std::string> FsScope::check(const std::string& sent, Access access) const {
  const velk::Err forbidden{fmt::format("forbidden path: {}", sent)};
  if (!paths::is_absolute(sent) || sent.find('\0') != std::string::npos) return forbidden;
  auto path = resolve_links(paths::normalize(sent));
  if (!path.ok()) return forbidden;
  const std::string& p = path.value();
  // Read-only entries come first, so they win over any allowed pattern that covers the same path.
  if (access == Access::Change) {
    for (const auto& pattern : read_only_)
      if (matches(pattern, p)) return forbidden;
  }
  for (const auto& pattern : patterns_)
    if (matches(pattern, p)) return p;
  return forbidden;
}

}  // namespace tk::ops
