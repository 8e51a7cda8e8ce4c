// open TARGET | -b BUNDLE-ID | -a APP | -R PATH: a link or a file through
// `gio open`, an app by its desktop entry (id or name) through `gio launch`,
// and a file shown in the file manager (ShowItems on the session bus, or its
// folder opened). Exit status 0, or 1 with a sentence on standard error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/mac/mac.h"

namespace velk_mac {
namespace {

int fail(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return 1;
}

// "scheme:" before anything else: a link, not a path.
bool has_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The folders desktop entries are looked for in, most important first.
std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    dirs.push_back(data_home);
  else if (home && *home == '/')
    dirs.push_back(std::string(home) + "/.local/share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (size_t at = 0; at <= list.size();) {
    const size_t colon = std::min(list.find(':', at), list.size());
    const std::string_view dir = list.substr(at, colon - at);
    if (dir.starts_with('/')) dirs.emplace_back(dir);
    at = colon + 1;
  }
  for (auto& d : dirs) d += "/applications";
  return dirs;
}

// A desktop entry id may not name a path.
bool plain_id(std::string_view id) { return !id.empty() && id[0] != '.' && id.find('/') == std::string_view::npos; }

std::optional<std::string> entry_by_id(std::string_view id) {
  if (!plain_id(id)) return std::nullopt;
  for (const auto& dir : application_dirs()) {
    const std::string file = dir + "/" + std::string(id) + ".desktop";
    if (regular(file)) return file;
  }
  return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the entry's own group names it `name` (ASCII case ignored) and it
// is not hidden.
bool entry_named(const std::string& file, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  bool main_group = false, named = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    if (line.starts_with("Name=") && same_name(std::string_view(line).substr(5), name)) named = true;
    if (line == "Hidden=true") return false;
  }
  return named;
}

std::optional<std::string> entry_by_name(std::string_view name) {
  if (auto by_id = entry_by_id(name)) return by_id;
  for (const auto& dir : application_dirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.size() > 8 && n.ends_with(".desktop")) files.emplace_back(n);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (const std::string file = dir + "/" + f; regular(file) && entry_named(file, name)) return file;
  }
  return std::nullopt;
}

// file:// and the path, every byte but the unreserved ones and "/" encoded:
// no quote or backslash is left for the bus's value syntax to read.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~' || b == '/';
    if (kept) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  return uri;
}

int launch(const std::string& entry, std::string_view what) {
  if (run_tool("gio", {"launch", "--", entry}) == 0) return 0;
  return fail("Unable to launch " + std::string(what) + ".");
}

int reveal(const std::string& given) {
  if (!exists(given)) return fail("The file " + given + " does not exist.");
  const std::string path = absolute(given);
  if (run_tool("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                         "['" + file_uri(path) + "']", "''"}) == 0)
    return 0;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (run_tool("gio", {"open", "--", folder}) == 0) return 0;
  return fail("The file " + given + " could not be shown.");
}

}  // namespace

int open(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-b") {
    const auto entry = entry_by_id(args[1]);
    if (!entry) return fail("Unable to find application with identifier " + args[1]);
    return launch(*entry, args[1]);
  }
  if (args.size() == 2 && args[0] == "-a") {
    const auto entry = entry_by_name(args[1]);
    if (!entry) return fail("Unable to find application named '" + args[1] + "'");
    return launch(*entry, args[1]);
  }
  if (args.size() == 2 && args[0] == "-R") return reveal(args[1]);
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
    return fail("Usage: open TARGET | -b BUNDLE-ID | -a APP | -R PATH");
  const std::string& target = args[0];
  const bool link = !target.starts_with('/') && has_scheme(target);
  if (!link && !exists(target)) return fail("The file " + target + " does not exist.");
  if (run_tool("gio", {"open", "--", target}) == 0) return 0;
  return fail(link ? "The link " + target + " could not be opened." : "The file " + target + " could not be opened.");
}

}  // namespace velk_mac
