#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/coding.h"
#include "util/text.h"

namespace coding {
namespace fs = std::filesystem;

namespace {

constexpr size_t kClaudeEntries = 400;
constexpr size_t kCodexLogs = 200;
constexpr size_t kHeadBytes = 65536;
constexpr size_t kMostProjects = 24;

struct Time {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const Time&) const = default;
};

struct Sighting {
  std::string cwd;
  Time time;
  const char* agent;
};

// Entry names of a folder in listing order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> list(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::optional<Time> mtime(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Time{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool is_log(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "jsonl";
}

// Path components, "/" first for an absolute path, empty pieces left out.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  while (!p.empty()) {
    const size_t end = p.find('/');
    if (end != 0) out.push_back(p.substr(0, end));
    if (end == std::string_view::npos) break;
    p.remove_prefix(end + 1);
  }
  return out;
}

bool starts_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& base) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

// One code point of valid UTF-8 at `at`, and its length.
char32_t decode(std::string_view s, size_t at, size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (at + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return c;
}

size_t skip_white(std::string_view s, size_t at) {
  while (at < s.size()) {
    size_t len = 1;
    if (!velk::text::is_white_space(decode(s, at, len))) break;
    at += len;
  }
  return at;
}

void claude_sightings(const fs::path& home, std::vector<Sighting>& out) {
  const fs::path root = home / ".claude" / "projects";
  auto entries = list(root);
  if (!entries) return;
  size_t seen = 0;
  for (const auto& entry : *entries) {
    if (++seen > kClaudeEntries) break;
    const fs::path folder = root / entry;
    auto logs = list(folder);
    if (!logs) continue;
    std::optional<fs::path> newest;
    Time newest_time;
    for (const auto& name : *logs) {
      if (!is_log(name)) continue;
      auto t = mtime(folder / name);
      if (!t) continue;
      if (!newest || *t >= newest_time) {  // a tie goes to the one listed later
        newest = folder / name;
        newest_time = *t;
      }
    }
    if (!newest) continue;
    if (auto cwd = cwd_in(head(*newest))) out.push_back({std::move(*cwd), newest_time, "claude"});
  }
}

void codex_sightings(const fs::path& home, std::vector<Sighting>& out) {
  size_t count = 0;
  for (const auto& year : newest_folders(home / ".codex" / "sessions"))
    for (const auto& month : newest_folders(year))
      for (const auto& day : newest_folders(month)) {
        auto names = list(day);
        if (!names) continue;
        for (const auto& name : *names) {
          if (!is_log(name)) continue;
          if (++count > kCodexLogs) return;
          const fs::path log = day / name;
          auto cwd = cwd_in(head(log));
          auto t = mtime(log);
          if (cwd && t) out.push_back({std::move(*cwd), *t, "codex"});
        }
      }
}

}  // namespace

void to_json(Json& j, const Project& p) {
  j = Json::object();
  j["path"] = p.path;
  j["name"] = p.name;
  j["agent"] = p.agent;
  j["age"] = p.age;
}

std::vector<fs::path> newest_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  auto names = list(folder);
  if (!names) return out;
  for (const auto& name : *names) {
    struct stat st {};
    const fs::path p = folder / name;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::string head(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string bytes(kHeadBytes, '\0');
  size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t n = ::read(fd, bytes.data() + got, kHeadBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return velk::text::utf8_lossy(bytes);
}

std::optional<fs::file_time_type::duration> modified(const fs::path& file) {
  auto t = mtime(file);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::seconds(t->sec) +
                                                                  std::chrono::nanoseconds(t->nsec));
}

std::optional<std::string> cwd_in(std::string_view log) {
  constexpr std::string_view kKey = "\"cwd\"";
  for (size_t from = 0;;) {
    const size_t found = log.find(kKey, from);
    if (found == std::string_view::npos) return std::nullopt;
    from = found + 1;
    size_t at = skip_white(log, found + kKey.size());
    if (at >= log.size() || log[at] != ':') continue;
    at = skip_white(log, at + 1);
    if (at >= log.size() || log[at] != '"') continue;
    size_t end = at + 1;
    while (end < log.size() && log[end] != '"') end += log[end] == '\\' ? 2 : 1;
    if (end >= log.size()) return std::nullopt;
    const Json value = Json::parse(log.substr(at, end - at + 1), nullptr, false);
    if (!value.is_string()) return std::nullopt;
    std::string cwd = value.get<std::string>();
    if (cwd.empty() || cwd.front() != '/') return std::nullopt;
    return cwd;
  }
}

std::optional<fs::path> project_path(std::string_view cwd, const fs::path& home) {
  if (const size_t cut = cwd.find("/.claude/worktrees/"); cut != std::string_view::npos) cwd = cwd.substr(0, cut);
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  if (cwd.empty() || cwd.front() != '/') return std::nullopt;
  const auto path = components(cwd);
  const auto base = components(home.native());
  if (!starts_with(path, base) || path.size() == base.size()) return std::nullopt;
  for (const char* hidden : {".claude", ".codex"}) {
    auto inner = base;
    inner.push_back(hidden);
    if (starts_with(path, inner)) return std::nullopt;
  }
  return fs::path(cwd);
}

std::vector<Project> projects(const fs::path& home, Clock::time_point now) {
  std::vector<Sighting> sightings;
  claude_sightings(home, sightings);
  codex_sightings(home, sightings);

  struct Entry {
    fs::path folder;
    Time time;
    const char* agent;
  };
  std::vector<Entry> entries;
  for (auto& s : sightings) {
    auto folder = project_path(s.cwd, home);
    if (!folder) continue;
    auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.folder == *folder; });
    if (same == entries.end()) {
      entries.push_back({std::move(*folder), s.time, s.agent});
    } else if (s.time > same->time) {
      same->time = s.time;
      same->agent = s.agent;
    }
  }
  std::erase_if(entries, [](const Entry& e) {
    struct stat st {};
    return ::stat(e.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  if (entries.size() > kMostProjects) entries.resize(kMostProjects);

  const auto now_floor = std::chrono::floor<std::chrono::seconds>(now);
  const Time now_time{now_floor.time_since_epoch().count(),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_floor).count()};
  std::vector<Project> out;
  for (const auto& e : entries) {
    Project p;
    p.path = e.folder.native();
    p.name = p.path.substr(p.path.rfind('/') + 1);
    p.agent = e.agent;
    if (e.time < now_time) {
      // Unsigned: the difference of any two 64-bit times fits.
      p.age = static_cast<uint64_t>(now_time.sec) - static_cast<uint64_t>(e.time.sec) -
              (now_time.nsec < e.time.nsec ? 1 : 0);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace coding
