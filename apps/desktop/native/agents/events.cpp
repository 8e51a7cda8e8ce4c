#include "agents/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.h"
#include "util/fd.h"
#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

// Empties the log unless it grew since its length was taken: a report
// appended in between would otherwise be lost with the rest. False only when
// it grew; a failure to empty it is ignored.
bool empty_log(const fs::path& path, const struct stat& seen) {
  velk::Fd w{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (w.get() < 0) return true;
  struct stat now {};
  if (::fstat(w.get(), &now) != 0) return true;
  if (now.st_ino == seen.st_ino && now.st_dev == seen.st_dev && now.st_size != seen.st_size) return false;
  if (now.st_ino == seen.st_ino && now.st_dev == seen.st_dev) {
    // Emptied in place: a report being appended lands in the emptied file,
    // and the file keeps being the owner's alone.
    (void)::ftruncate(w.get(), 0);
    if ((now.st_mode & 07777) != 0600) (void)::fchmod(w.get(), 0600);
  }
  return true;
}

}  // namespace

void to_json(Json& j, const AgentLines& a) {
  j = Json::object();
  j["lines"] = a.lines;
  j["offset"] = a.offset;
  j["approvals"] = a.approvals;
  j["front"] = a.front ? Json(*a.front) : Json(nullptr);
}

Result<AgentLines> events(const fs::path& app_data, std::optional<uint64_t> offset) {
  AgentLines out;
  const fs::path path = app_data / kEventLogName;
  velk::Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.get() < 0) return out;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err{velk::errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return out;  // nothing the hook script could have written
  // The script makes the log anew under the agent's umask when it was removed;
  // it holds the agents' tool inputs, so it is narrowed back at once.
  if (struct stat here{}; (st.st_mode & 07777) != 0600 && ::lstat(path.c_str(), &here) == 0 &&
                          here.st_ino == st.st_ino && here.st_dev == st.st_dev)
    (void)::fchmod(f.get(), 0600);  // not through a link: what it leads to is not ours to change
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  if (!offset) {
    out.offset = length;
    return out;
  }
  const uint64_t start = *offset <= length ? *offset : 0;
  if (start == length) {
    if (length >= kEventsEmptyAt) {
      // When it grew meanwhile, the caller reads the new reports first.
      out.offset = empty_log(path, st) ? 0 : length;
    } else {
      out.offset = length;
    }
    return out;
  }

  std::string chunk(kEventsReadLimit, '\0');
  size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = ::pread(f.get(), chunk.data() + got, chunk.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{velk::errno_text(errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  chunk.resize(got);

  const size_t last = chunk.rfind('\n');
  if (last == std::string::npos) {
    out.offset = got == kEventsReadLimit ? start + got : start;
    return out;
  }
  const std::string text = velk::text::utf8_lossy(std::string_view(chunk).substr(0, last));
  std::string_view rest = text;
  for (;;) {
    const size_t end = rest.find('\n');
    const std::string_view line = velk::text::trim(rest.substr(0, end));
    if (!line.empty()) out.lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  out.offset = start + last + 1;
  return out;
}

}  // namespace agents
