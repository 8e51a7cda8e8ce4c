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

#include "platform/linux/build_note.h"

VELK_BUILD_NOTE;

namespace {

constexpr const char* kScreenCaptureAttribute = "user.com.apple.metadata:kMDItemIsScreenCapture";

// One entry of a folder. `st` is read only for queries that look at more
// than the name.
struct Entry {
  const std::string& folder;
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
      if (!regular(e) || ::lgetxattr(e.path().c_str(), kScreenCaptureAttribute, nullptr, 0) < 0) return false;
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

// Adds to `found` the path of every entry under `scope` (not the scope
// itself) that the query accepts. Hidden entries are skipped, with all they
// hold; links are listed but never followed. One folder is open at a time,
// so no depth of tree runs out of descriptors, and a folder that cannot be
// read is left out without ending the walk.
void walk(const std::string& scope, const Query& query, std::vector<std::string>& found) {
  std::vector<std::string> folders = {scope};
  bool top = true;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (top ? 0 : O_NOFOLLOW));
    top = false;
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.') continue;  // hidden, "." and ".." alike
      struct statx st {};
      const bool need_metadata = query.needs_metadata || d->d_type == DT_UNKNOWN;
      if (need_metadata && ::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        continue;
      const Entry e{folder, d->d_name, st};
      if (query.matches(e)) found.push_back(e.path());
      if (d->d_type == DT_DIR || (d->d_type == DT_UNKNOWN && S_ISDIR(st.stx_mode))) folders.push_back(e.path());
    }
    ::closedir(dir);
  }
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
