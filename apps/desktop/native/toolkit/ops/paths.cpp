/*
 * Works out path texts by their slashes and maps folder names to real folders. normalize, join and
 * resolve all end in fold, which settles the dots and returns text without outer slashes; each
 * then puts back the slashes its own rules ask for. basename, dirname and extname cut pieces off
 * and leave dots as they are. directory is the one that asks the app, the platform and the
 * standard library.
 */
#include "toolkit/ops/paths.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"
#include "platform/home.h"
#include "toolkit/app.h"

namespace tk::ops::paths {
namespace {

// The parts of `path` with "." and ".." worked out; ".." that would climb
// above the start is kept when `relative`, dropped otherwise.
std::string fold(std::string_view path, bool relative) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  // The bound includes size() so that the last part is handled like the others; a trailing slash
  // merely yields an empty part, which is skipped.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: ../../a stays as it is, while a/../../b
      // becomes ../b. For an absolute path, /../b comes down to b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (relative) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Stops at one character so that the root survives: a// becomes a, and /// becomes /.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::string out = fold(path, !absolute);
  // Everything folded away: /.. gives /, a/../ gives ./ and a/.. gives a single dot.
  if (out.empty()) return absolute ? "/" : trailing ? "./" : ".";
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Empty parts are skipped, and a later part with a leading slash does not restart the path: a and
// /b give a/b. With nothing left, normalize answers with a dot.
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // Goes from the right and stops at the first absolute part: for /a, b, /c, d the result is /c/d,
  // and /a and b are not looked at.
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = is_absolute(*it);
  }
  if (!absolute) resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
  // Asked again because cwd may have been put in front, and cwd itself need not be absolute.
  absolute = is_absolute(resolved);
  const std::string out = fold(resolved, !absolute);
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

std::string basename(std::string_view path, std::string_view ext) {
  path = strip_trailing_slashes(path);
  if (path == "/") return "";
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be more than the ending: a.txt without .txt is a, but a file called .txt keeps
  // its name.
  if (!ext.empty() && name != ext && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  path = strip_trailing_slashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Repeated slashes before the last part go too: /a//b is cut to /a/ and then to /a.
  const std::string_view head = strip_trailing_slashes(path.substr(0, slash));
  return std::string(head);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  const size_t dot = name.rfind('.');
  // .profile has no extension and a.tar.gz has .gz. The name ".." is ruled out by hand, as its
  // last dot is not at the start.
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  return name.substr(dot);
}

namespace {

// The scope's variables are made from these names in capitals. A name added here also needs a case
// in directory, or it ends in the unknown directory error there.
const std::vector<std::string_view> kNames{"AppData", "AppConfig", "AppLocalData", "AppCache", "AppLog", "Home", "Temp",
                                           "Desktop", "Document",  "Download",     "Picture",  "Audio",  "Video"};

}  // namespace

const std::vector<std::string_view>& directory_names() { return kNames; }

velk::Result<std::string> directory(const App& app, std::string_view name) {
  if (name == "Temp") {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return velk::Err{fmt::format("could not find the temporary folder: {}", ec.message())};
    // The system may give this folder with a trailing slash; it is cut so that callers can append
    // "/..." to it.
    return std::string(strip_trailing_slashes(temp.native()));
  }
  if (name == "AppData" || name == "AppConfig" || name == "AppLocalData") {
    auto dir = app.app_data_dir();
    if (!dir) return velk::Err{"could not find the app data folder"};
    return dir->string();
  }
  const auto home_dir = platform::home_dir();
  if (!home_dir) return velk::Err{"could not find the home folder"};
  const std::string home(strip_trailing_slashes(home_dir->native()));
  const std::string& identifier = app.context().identifier;
  if (name == "Home") return home;
  // Without an identifier there is no cache or log folder of the app's own to name, so the
  // platform is not asked.
  if ((name == "AppCache" || name == "AppLog") && identifier.empty()) return velk::Err{"the app has no identifier"};
  if (name == "AppCache" || name == "AppLog") {
    auto dir = name == "AppCache" ? platform::app_cache_dir(identifier) : platform::app_log_dir(identifier);
    if (!dir) return velk::Err{"could not find the home folder"};
    return dir->string();
  }
  // Names pages use on the left, folder names on the right; they differ, as with Audio, which is
  // Music under the home folder.
  static const std::vector<std::pair<std::string_view, std::string_view>> kUnderHome{
      {"Desktop", "Desktop"},  {"Document", "Documents"}, {"Download", "Downloads"},
      {"Picture", "Pictures"}, {"Audio", "Music"},        {"Video", "Movies"}};
  for (const auto& [known, folder] : kUnderHome)
    if (name == known) return fmt::format("{}/{}", home, folder);
  return velk::Err{fmt::format("unknown directory `{}`", name)};
}

}  // namespace tk::ops::paths
