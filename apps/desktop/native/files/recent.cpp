/*
 * Asks Spotlight, through mdfind, for files that appeared within a short window and turns its
 * output lines into Recent entries. recent() runs one query for each group wanted, and pick()
 * filters the lines of each answer: the path must pass theirs(), a download must sit directly in
 * Downloads, and the extension must not be that of an unfinished transfer. Screenshots come before
 * downloads in the list.
 */
#include "files/recent.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/programs.h"
#include "files/names.h"
#include "platform/home.h"
#include "platform/run.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace recent {

namespace {

using namespace std::chrono_literals;

constexpr size_t kPerGroup = 8;
constexpr std::array<std::string_view, 6> kPartial = {"tmp", "part", "partial", "download", "crdownload", "opdownload"};

// The path's components, "/" and "." left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view c = path.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool absolute(std::string_view p) { return p.starts_with('/'); }

// Whether `path` is `folder`/something, compared component by component.
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view folder) {
  // components() drops the leading slash, so without this test "home/a" and "/home/a" would count
  // as the same folder.
  if (absolute(path) != absolute(folder)) return std::nullopt;
  const auto p = components(path), f = components(folder);
  // Whole components are compared, so "/home/ab" is not below "/home/a". A path equal to the
  // folder gives an empty list, not nullopt.
  if (p.size() < f.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end());
}

void pick(std::string_view out, std::string_view home, const std::optional<std::string>& downloads,
          std::string_view kind, std::vector<Recent>& list) {
  size_t kept = 0;
  // Only accepted lines count towards the limit, so rejected ones do not use up places.
  while (!out.empty() && kept < kPerGroup) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view path = velk::text::trim(line);
    if (path.empty() || !theirs(path, home)) continue;
    if (downloads) {
      const auto rest = below(path, *downloads);
      // mdfind also searches subfolders. "Downloads/a/b.pdf" leaves two components and is skipped,
      // "Downloads/b.pdf" leaves one and stays.
      if (!rest || rest->size() != 1) continue;
    }
    const auto last = files::names::last_component(path);
    if (!last) continue;
    const auto ext = files::names::split(*last).ext;
    // A name without an extension is skipped in both groups, as is one whose lowered extension is
    // in kPartial, so "CRDOWNLOAD" is caught too.
    if (!ext || ext->empty()) continue;
    const std::string lowered = velk::text::lower_case(*ext);
    if (std::find(kPartial.begin(), kPartial.end(), lowered) != kPartial.end()) continue;
    list.push_back(Recent{std::string(path), velk::text::utf8_lossy(*last), kind});
    ++kept;
  }
}

}  // namespace

void to_json(tk::Json& j, const Recent& r) {
  j = tk::Json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  j["kind"] = r.kind;
}

bool theirs(std::string_view path, std::string_view home) {
  const auto rest = below(path, home);
  if (!rest) return false;
  for (std::string_view c : *rest) {
    const std::string text = velk::text::utf8_lossy(c);
    // The leading-dot test also refuses "..", so a path cannot climb out of home by way of
    // components that below() leaves unresolved.
    if (text.starts_with('.') || (text.size() >= 4 && text.ends_with(".app")) || text == "Library") return false;
  }
  return true;
}

velk::Result<std::vector<Recent>> recent(uint32_t seconds, bool screenshots, bool downloads) {
  // A request for 0 seconds looks back 5, one for 1000 looks back 300.
  const uint32_t window = std::clamp<uint32_t>(seconds, 5, 300);
  const auto home_dir = platform::home_dir();
  if (!home_dir) return velk::Err{"No home folder."};
  const std::string home = home_dir->string();
  std::vector<Recent> list;
  const std::string n = std::to_string(window);
  if (screenshots) {
    auto ran = actions::run(actions::programs::mdfind(),
                            {"kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-" + n + ")"}, 4s);
    // An error from run() ends the whole call, while a result that is not ok only leaves its group
    // empty.
    if (!ran.ok()) return velk::Err{ran.error()};
    if (ran.value().ok) pick(ran.value().out, home, std::nullopt, "screenshot", list);
  }
  if (downloads) {
    const std::string folder = velk::text::utf8_lossy((std::filesystem::path(home) / "Downloads").string());
    auto ran = actions::run(actions::programs::mdfind(),
                            {"-onlyin", folder, "kMDItemFSContentChangeDate >= $time.now(-" + n + ")"}, 4s);
    if (!ran.ok()) return velk::Err{ran.error()};
    if (ran.value().ok) pick(ran.value().out, home, folder, "download", list);
  }
  return list;
}

}  // namespace recent
