#include "agents/approvals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/errors.h"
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

// At most `cap` bytes of a regular file; nothing when it cannot be opened or read.
std::optional<std::string> read_head(const fs::path& path, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(cap, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < cap) {
      const ssize_t n = ::read(fd, bytes.data() + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (!failed) {
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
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

// The stamp and the answers are the owner's alone; an old file's mode is read
// through a link at its name.
velk::WriteOptions private_file() { return {.mode = 0600, .mode_through_link = true}; }

uint64_t seconds_since_epoch(Clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void refresh_stamp(const fs::path& folder, Clock::time_point now) {
  const fs::path stamp = folder / "alive";
  if (auto age = age_secs(stamp, now); age && *age < kStampRefresh) return;
  // Written aside and renamed: the hook script reads a half-written stamp as
  // "not alive". A failure is ignored.
  (void)velk::replace_file(stamp, std::to_string(seconds_since_epoch(now)), private_file());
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
  const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (modified > now) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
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
  const fs::path folder = app_data / kApprovalsName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return list;
  (void)::chmod(folder.c_str(), 0700);  // private; a folder that is not ours to change still lists
  refresh_stamp(folder, now);

  struct Entry {
    std::string id;
    std::pair<uint64_t, uint64_t> key;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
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
    const fs::path path = folder / (e.id + ".json");
    if (auto age = age_secs(path, now); age && *age > kRequestStale) {
      ::unlink(path.c_str());
      continue;
    }
    auto bytes = read_head(path, kRequestCap);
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
  const fs::path folder = app_data / kApprovalsName;
  struct stat st {};
  if (::stat((folder / (std::string(id) + ".json")).c_str(), &st) != 0) {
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
  const fs::path target = folder / (std::string(id) + ".answer");
  // A temporary name of its own: two answers at once never interleave, and
  // the later rename still replaces the earlier answer.
  if (auto failed = velk::replace_file(target, content, private_file())) {
    return Err{fmt::format("Could not answer: {}", velk::errno_text(failed->err))};
  }
  return {};
}

}  // namespace agents
