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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kScreenCaptureAttribute = "user.com.apple.metadata:kMDItemIsScreenCapture";

struct Entry {
  fs::path path;
  struct statx st;
};

using Filter = std::function<bool(const Entry&)>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

std::optional<Filter> parse_query(std::string_view q) {
  std::string_view rest = q;
  if (take(rest, "kMDItemFSSize")) {
    if (!take(rest, ">=")) return std::nullopt;
    auto bytes = take_number(rest);
    if (!bytes || !trimmed(rest).empty()) return std::nullopt;
    return Filter([bytes = *bytes](const Entry& e) { return regular(e) && e.st.stx_size >= bytes; });
  }
  rest = q;
  if (take(rest, "kMDItemFSContentChangeDate")) {
    if (!take(rest, ">=")) return std::nullopt;
    auto since = take_time_ago(rest);
    if (!since || !trimmed(rest).empty()) return std::nullopt;
    return Filter([since = *since](const Entry& e) { return e.st.stx_mtime.tv_sec >= since; });
  }
  rest = q;
  if (take(rest, "kMDItemIsScreenCapture")) {
    if (!take(rest, "==") || !take(rest, "1") || !take(rest, "&&") || !take(rest, "kMDItemContentCreationDate") ||
        !take(rest, ">="))
      return std::nullopt;
    auto since = take_time_ago(rest);
    if (!since || !trimmed(rest).empty()) return std::nullopt;
    return Filter([since = *since](const Entry& e) {
      if (!regular(e) || ::lgetxattr(e.path.c_str(), kScreenCaptureAttribute, nullptr, 0) < 0) return false;
      const auto created = (e.st.stx_mask & STATX_BTIME) ? e.st.stx_btime.tv_sec : e.st.stx_mtime.tv_sec;
      return created >= since;
    });
  }
  if (q.starts_with("kMDItem")) return std::nullopt;
  // Free text: matched against names.
  const std::string wanted = lower(trimmed(q));
  if (wanted.empty()) return std::nullopt;
  return Filter(
      [wanted](const Entry& e) { return lower(e.path.filename().string()).find(wanted) != std::string::npos; });
}

int usage(const char* why) {
  std::fprintf(stderr, "velk-mdfind: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<fs::path> scope;
  if (args.size() >= 2 && args[0] == "-onlyin") {
    scope = fs::path(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  std::optional<Filter> filter;
  if (args.size() == 2 && args[0] == "-name") {
    const std::string wanted = lower(args[1]);
    filter = Filter(
        [wanted](const Entry& e) { return lower(e.path.filename().string()).find(wanted) != std::string::npos; });
  } else if (args.size() == 1 && !args[0].starts_with('-')) {
    filter = parse_query(args[0]);
    if (!filter) return usage("unsupported query");
  } else {
    return usage("unsupported arguments");
  }
  if (!scope) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return 0;
    scope = fs::path(home);
  }

  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(*scope, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.filename().string().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    Entry e{path, {}};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &e.st) != 0) continue;
    if ((*filter)(e)) found.push_back(path.string());
  }
  std::sort(found.begin(), found.end());
  for (const auto& p : found) std::printf("%s\n", p.c_str());
  return 0;
}
