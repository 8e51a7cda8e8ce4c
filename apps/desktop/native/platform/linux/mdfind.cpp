// velk-mdfind: what stands in for Spotlight's command-line client where there
// is no Spotlight. It answers the queries the program sends, by walking the
// real file system, one absolute path per line:
//
//   -onlyin DIR -name TEXT      names under DIR that hold TEXT (any case)
//   -onlyin DIR TEXT            free text, matched against names the same way
//   -onlyin DIR "kMDItemFSSize >= BYTES"
//   -onlyin DIR "kMDItemFSContentChangeDate >= $time.now(-SECONDS)"
//   "kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-SECONDS)"
//
// Without -onlyin the search covers HOME. Hidden files and folders are not
// indexed, as on a Mac. A screenshot is a file that carries the extended
// attribute "user.com.apple.metadata:kMDItemIsScreenCapture".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kScreenCaptureAttribute = "user.com.apple.metadata:kMDItemIsScreenCapture";

// One entry of a folder, open as `dir`. `st` is read only for queries that
// look at more than the name.
struct Entry {
  const std::string& folder;
  int dir;
  std::string_view name;
  const struct statx& st;
  std::string path() const {
    std::string p = folder;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
  }
};

struct Query {
  std::function<bool(const Entry&)> matches;
  bool needs_metadata = true;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Consumes `word` (after spaces) from the front of `s`.
bool take(std::string_view& s, std::string_view word) {
  s = trimmed(s);
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

std::optional<uint64_t> take_number(std::string_view& s) {
  s = trimmed(s);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return n;
}

// "$time.now(-N)": the moment N seconds ago, in seconds since 1970.
std::optional<int64_t> take_time_ago(std::string_view& s) {
  if (!take(s, "$time.now(") || !take(s, "-")) return std::nullopt;
  auto seconds = take_number(s);
  if (!seconds || !take(s, ")")) return std::nullopt;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - static_cast<int64_t>(std::min<uint64_t>(*seconds, static_cast<uint64_t>(now)));
}

bool regular(const Entry& e) { return S_ISREG(e.st.stx_mode); }

// Whether the file carries the screenshot mark; read through its folder, as
// its path may be too long for the system to take.
bool marked(const Entry& e) {
  const std::string name(e.name);
  const int fd = ::openat(e.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool has = ::fgetxattr(fd, kScreenCaptureAttribute, nullptr, 0) >= 0;
  ::close(fd);
  return has;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names that hold `text`, ASCII letters in any case. The name alone decides,
// so no entry's metadata is read: most of a search's time would go there.
Query name_holding(std::string_view text) {
  std::string wanted(text);
  for (char& c : wanted) c = ascii_lower(c);
  return {[wanted = std::move(wanted)](const Entry& e) {
            const std::string_view name = e.name;
            const size_t n = wanted.size();
            if (n == 0) return true;
            for (size_t at = 0; at + n <= name.size(); ++at) {
              size_t k = 0;
              while (k < n && ascii_lower(name[at + k]) == wanted[k]) ++k;
              if (k == n) return true;
            }
            return false;
          },
          false};
}

std::optional<Query> parse_query(std::string_view q) {
  std::string_view rest = q;
  if (take(rest, "kMDItemFSSize")) {
    if (!take(rest, ">=")) return std::nullopt;
    auto bytes = take_number(rest);
    if (!bytes || !trimmed(rest).empty()) return std::nullopt;
    return Query{[bytes = *bytes](const Entry& e) { return regular(e) && e.st.stx_size >= bytes; }};
  }
  rest = q;
  if (take(rest, "kMDItemFSContentChangeDate")) {
    if (!take(rest, ">=")) return std::nullopt;
    auto since = take_time_ago(rest);
    if (!since || !trimmed(rest).empty()) return std::nullopt;
    return Query{[since = *since](const Entry& e) { return e.st.stx_mtime.tv_sec >= since; }};
  }
  rest = q;
  if (take(rest, "kMDItemIsScreenCapture")) {
    if (!take(rest, "==") || !take(rest, "1") || !take(rest, "&&") || !take(rest, "kMDItemContentCreationDate") ||
        !take(rest, ">="))
      return std::nullopt;
    auto since = take_time_ago(rest);
    if (!since || !trimmed(rest).empty()) return std::nullopt;
    return Query{[since = *since](const Entry& e) {
      if (!regular(e) || !marked(e)) return false;
      const auto created = (e.st.stx_mask & STATX_BTIME) ? e.st.stx_btime.tv_sec : e.st.stx_mtime.tv_sec;
      return created >= since;
    }};
  }
  if (q.starts_with("kMDItem")) return std::nullopt;
  // Free text: matched against names.
  const std::string_view wanted = trimmed(q);
  if (wanted.empty()) return std::nullopt;
  return name_holding(wanted);
}

// A folder on the walk's way down: where its name lies in the walk's path,
// which folder it is, and the folders in it still to visit.
struct Level {
  size_t name_at, end;
  dev_t dev;
  ino_t ino;
  std::vector<std::string> folders;
};

int open_folder(int at, const char* name, bool follow) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
}

// The open folder's level, or nothing when it cannot be told apart.
std::optional<Level> level_of(int fd, size_t name_at, size_t end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Level{name_at, end, st.st_dev, st.st_ino, {}};
}

bool is(int fd, const Level& level) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
}

// Adds the open folder's matches to `found` and its folders to `folders`.
void list(int fd, const std::string& path, const Query& query, std::vector<std::string>& found,
          std::vector<std::string>& folders) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (!dir) {
    if (own >= 0) ::close(own);
    return;
  }
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;  // hidden, "." and ".." alike
    struct statx st {};
    const bool need_metadata = query.needs_metadata || d->d_type == DT_UNKNOWN;
    if (need_metadata && ::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
      continue;
    const Entry e{path, fd, d->d_name, st};
    if (query.matches(e)) found.push_back(e.path());
    if (d->d_type == DT_DIR || (d->d_type == DT_UNKNOWN && S_ISDIR(st.stx_mode))) folders.emplace_back(d->d_name);
  }
  ::closedir(dir);
}

// The deepest of `levels` opened again from the scope down, by the names in
// `path`, each folder checked on the way; the levels past the last one
// reached are dropped, with the folders they still held. -1, and no levels,
// when not even the scope is reached.
int reopen(const std::string& path, std::vector<Level>& levels) {
  int at = open_folder(AT_FDCWD, path.substr(0, levels[0].end).c_str(), true);
  if (at >= 0 && !is(at, levels[0])) {
    ::close(at);
    at = -1;
  }
  if (at < 0) {
    levels.clear();
    return -1;
  }
  for (size_t i = 1; i < levels.size(); ++i) {
    const Level& l = levels[i];
    const int next = open_folder(at, path.substr(l.name_at, l.end - l.name_at).c_str(), false);
    if (next >= 0 && is(next, l)) {
      ::close(at);
      at = next;
      continue;
    }
    if (next >= 0) ::close(next);
    levels.resize(i);
    break;
  }
  return at;
}

// From the open folder `fd` (closed here) back up to the deepest of
// `levels`: through "..", else, where the folder has moved, as reopen does.
int climb(int fd, const std::string& path, std::vector<Level>& levels) {
  const int up = open_folder(fd, "..", false);
  ::close(fd);
  if (up >= 0 && is(up, levels.back())) return up;
  if (up >= 0) ::close(up);
  return reopen(path, levels);
}

// Adds to `found` the path of every entry under `scope` (not the scope
// itself) that the query accepts. Hidden entries are skipped, with all they
// hold; links are listed but never followed. The walk goes down from each
// folder's own descriptor and back up through "..", with one folder open at
// a time, so neither the depth of a tree nor paths longer than the system
// takes end it; a folder that cannot be read is left out without ending the
// walk.
void walk(const std::string& scope, const Query& query, std::vector<std::string>& found) {
  int fd = open_folder(AT_FDCWD, scope.c_str(), true);
  if (fd < 0) return;
  std::string path = scope;
  std::vector<Level> levels;
  auto top = level_of(fd, 0, path.size());
  if (!top) {
    ::close(fd);
    return;
  }
  levels.push_back(std::move(*top));
  list(fd, path, query, found, levels.back().folders);
  while (fd >= 0) {
    Level& here = levels.back();
    if (here.folders.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      path.resize(levels.back().end);
      fd = climb(fd, path, levels);
      if (!levels.empty()) path.resize(levels.back().end);
      continue;
    }
    const std::string name = std::move(here.folders.back());
    here.folders.pop_back();
    const int child = open_folder(fd, name.c_str(), false);
    if (child < 0) continue;
    path.resize(here.end);
    if (path.empty() || path.back() != '/') path += '/';
    const size_t name_at = path.size();
    path += name;
    auto level = level_of(child, name_at, path.size());
    if (!level) {
      ::close(child);
      continue;
    }
    ::close(fd);
    fd = child;
    levels.push_back(std::move(*level));
    list(fd, path, query, found, levels.back().folders);
  }
  if (fd >= 0) ::close(fd);
}

int usage(const char* why) {
  std::fprintf(stderr, "velk-mdfind: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::string> scope;
  if (args.size() >= 2 && args[0] == "-onlyin") {
    scope = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  std::optional<Query> query;
  if (args.size() == 2 && args[0] == "-name") {
    query = name_holding(args[1]);
  } else if (args.size() == 1 && !args[0].starts_with('-')) {
    query = parse_query(args[0]);
    if (!query) return usage("unsupported query");
  } else {
    return usage("unsupported arguments");
  }
  if (!scope) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return 0;
    scope = home;
  }

  std::vector<std::string> found;
  if (!scope->empty()) walk(*scope, *query, found);
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& p : found) (out += p) += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
