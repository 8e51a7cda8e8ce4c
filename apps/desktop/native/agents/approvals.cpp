#include "agents/approvals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "agents/hook.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

constexpr uint64_t kStampRefresh = 10;   // seconds
constexpr uint64_t kRequestStale = 360;  // seconds
constexpr size_t kRequestCap = 2 * 1024 * 1024;
// Deeper nesting than any real request would only make the summary's walks
// and copies deep enough to end the stack; such a request is shown as unread.
constexpr size_t kMaxDepth = 512;

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of the id; one too large for 64 bits counts as 0.
uint64_t number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::pair<uint64_t, uint64_t> id_numbers(std::string_view id) {
  const size_t dash = id.find('-');
  return {number(id.substr(0, dash)), number(id.substr(dash + 1))};
}

// At most `cap` bytes of a regular file in the folder; nothing when it
// cannot be opened or read.
std::optional<std::string> read_head(int folder, const std::string& name, size_t cap) {
  const velk::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The names in the open folder, as the listing gives them; nothing when it
// cannot be listed.
std::optional<std::vector<std::string>> names_in(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

std::optional<uint64_t> age_of(const struct stat& st, Clock::time_point now) {
  const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (modified > now) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

// The age of a name in the folder, never looked at through a link.
std::optional<uint64_t> age_in(int folder, const std::string& name, Clock::time_point now) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return age_of(st, now);
}

size_t nesting(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth) {
      --depth;
    }
  }
  return deepest;
}

// The stamp and the answers are the owner's alone, written in the open
// approvals folder; nothing at their names is looked through.
velk::WriteOptions private_file(int folder) { return {.mode = 0600, .keep_mode = false, .folder = folder}; }

uint64_t seconds_since_epoch(Clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void refresh_stamp(int folder, Clock::time_point now) {
  // Only a regular file there is a stamp of ours: anything else (a link
  // planted there, say) is replaced at once.
  struct stat st {};
  if (::fstatat(folder, "alive", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    if (auto age = age_of(st, now); age && *age < kStampRefresh) return;
  // Written aside and renamed: the hook script reads a half-written stamp as
  // "not alive". A failure is ignored.
  (void)velk::replace_file("alive", std::to_string(seconds_since_epoch(now)), private_file(folder));
}

}  // namespace

bool valid_id(std::string_view id) {
  const size_t dash = id.find('-');
  return dash != std::string_view::npos && digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

bool valid_tty(std::string_view name) {
  return name.size() >= 5 && name.size() <= 8 && name.starts_with("ttys") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> age_secs(const fs::path& path, Clock::time_point now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return age_of(st, now);
}

std::pair<Json, std::optional<std::string>> unwrap_hook(Json request) {
  if (request.is_object()) {
    auto hook = request.find("hook");
    if (hook != request.end()) {
      std::optional<std::string> tty;
      auto t = request.find("velkos_tty");
      if (t != request.end() && t->is_string() && valid_tty(t->get_ref<const std::string&>()))
        tty = t->get<std::string>();
      Json input = std::move(*hook);
      return {std::move(input), std::move(tty)};
    }
  }
  return {std::move(request), std::nullopt};
}

std::vector<Approval> waiting(const fs::path& app_data, Clock::time_point now) {
  std::vector<Approval> list;
  // A link at the folder's name is refused, so nothing here is written or
  // deleted elsewhere; a folder that is not ours to narrow still lists.
  velk::Fd folder;
  (void)open_private_folder(app_data / kApprovalsName, folder);
  if (!folder.ok()) return list;
  refresh_stamp(folder.get(), now);

  struct Entry {
    std::string id;
    std::pair<uint64_t, uint64_t> key;
  };
  std::vector<Entry> entries;
  auto names = names_in(folder.get());
  if (!names) return list;
  for (const std::string& name : *names) {
    if (name.size() <= 5 || !name.ends_with(".json") || velk::text::utf8_lossy(name) != name) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!valid_id(id)) continue;
    auto key = id_numbers(id);
    entries.push_back({std::move(id), key});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::optional<fs::path> home;
  if (auto h = agents::home(); h.ok()) home = h.value();

  for (const auto& e : entries) {
    const std::string name = e.id + ".json";
    if (auto age = age_in(folder.get(), name, now); age && *age > kRequestStale) {
      ::unlinkat(folder.get(), name.c_str(), 0);
      continue;
    }
    auto bytes = read_head(folder.get(), name, kRequestCap);
    if (!bytes || velk::text::utf8_lossy(*bytes) != *bytes) continue;
    Json request = nesting(*bytes) > kMaxDepth ? Json(nullptr) : Json::parse(*bytes, nullptr, false);
    if (request.is_discarded()) request = nullptr;
    auto [hook, tty] = unwrap_hook(std::move(request));
    Approval a = summarize(e.id, hook, home);
    a.tty = std::move(tty);
    if (hook.is_null()) {
      a.ask = "Claude Code asks before it acts.";
      a.whyNot = std::string(kTooLong);
      a.canAllow = false;
    }
    list.push_back(std::move(a));
  }
  return list;
}

Result<void> answer(const fs::path& app_data, std::string_view id, std::string_view word) {
  if (!valid_id(id)) return Err{"That is not a request Velk knows."};
  const velk::Fd folder(::open((app_data / kApprovalsName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder.ok() || ::fstatat(folder.get(), (std::string(id) + ".json").c_str(), &st, 0) != 0) {
    return Err{"Claude Code is no longer waiting for that answer."};
  }
  std::string content;
  if (word == "allow") {
    content = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
  } else if (word == "deny") {
    content =
        R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The person said no from Velk, in the Mac's notch."}}})";
  } else if (word != "terminal") {
    return Err{"Allow, Deny or In terminal."};
  }
  const std::string target = std::string(id) + ".answer";
  // A temporary name of its own: two answers at once never interleave, and
  // the later rename still replaces the earlier answer.
  if (auto failed = velk::replace_file(target, content, private_file(folder.get()))) {
    return Err{fmt::format("Could not answer: {}", velk::errno_text(failed->err))};
  }
  return {};
}

}  // namespace agents
