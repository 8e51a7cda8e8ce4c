#include "agents/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/home.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/text.h"

namespace agents {
namespace fs = std::filesystem;
using velk::Err;
using velk::Result;

namespace {

// Writes all of `text` to fd; 0 or the errno.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The fixed text; the braces name what `script` puts in.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# VelkOS: tells the notch what a coding agent is doing. Installed from\n"
    "# Settings > Velk > Coding agents; Disconnect there removes it.\n"
    "f={events}\n"
    "t=$(ps -o tty= -p \"$PPID\" 2>/dev/null | tr -d ' ')\n"
    "case \"$t\" in ttys[0-9]|ttys[0-9][0-9]|ttys[0-9][0-9][0-9]|ttys[0-9][0-9][0-9][0-9]) ;; *) t= ;; esac\n"
    "if [ \"$1\" = --approve ]; then\n"
    "  d={approvals}\n"
    "  alive() { h=$(cat \"$d/alive\" 2>/dev/null); case \"$h\" in ''|*[!0-9]*) return 1;; esac; "
    "[ $(($(date +%s) - h)) -lt {fresh} ]; }\n"
    "  alive || exit 0\n"
    "  q=\"$d/$(date +%s)-$$.json\"\n"
    "  a=\"${q%.json}.answer\"\n"
    "  trap 'rm -f \"$q\" \"$q.tmp\" \"$a\"' EXIT\n"
    "  trap 'exit 0' HUP INT TERM\n"
    "  b=$(tr -d '\\n')\n"
    "  printf '{\"velkos_tty\":\"%s\",\"hook\":%s}' \"$t\" \"$b\" > \"$q.tmp\" && mv \"$q.tmp\" \"$q\" || exit 0\n"
    "  i=0\n"
    "  while [ \"$i\" -lt {rounds} ]; do\n"
    "    if [ -f \"$a\" ]; then cat \"$a\"; exit 0; fi\n"
    "    if [ $((i % 20)) -eq 19 ] && ! alive; then exit 0; fi\n"
    "    sleep 0.25\n"
    "    i=$((i + 1))\n"
    "  done\n"
    "  exit 0\n"
    "fi\n"
    "if [ -n \"$1\" ]; then b=$(printf '%s' \"$1\" | tr -d '\\n'); else b=$(tr -d '\\n'); fi\n"
    "[ -n \"$b\" ] && printf '{\"velkos_tty\":\"%s\",\"hook\":%s}\\n' \"$t\" \"$b\" >> \"$f\"\n"
    "exit 0\n";

}  // namespace

int read_whole(const fs::path& path, std::string& out) {
  const velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

Result<fs::path> home() {
  auto dir = platform::home_dir();
  if (!dir) return Err{"This Mac has no home folder set."};
  return *dir;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string path_text(const fs::path& path) { return velk::text::utf8_lossy(path.native()); }

std::string script(const fs::path& events, const fs::path& approvals, const ScriptLimits& limits) {
  // Numbers first: a path may hold "{fresh}" itself, and must stay as it is.
  std::string text(kScript);
  replace_all(text, "{fresh}", std::to_string(limits.fresh_seconds));
  replace_all(text, "{rounds}", std::to_string(limits.rounds));
  // The later place first, so that the earlier path cannot move it.
  const size_t events_at = text.find("{events}");
  const size_t approvals_at = text.find("{approvals}");
  text.replace(approvals_at, 11, agents::quoted(path_text(approvals)));
  text.replace(events_at, 8, agents::quoted(path_text(events)));
  return text;
}

Result<fs::path> install_script(const fs::path& app_data, const ScriptLimits& limits) {
  const fs::path bin = app_data / "bin";
  const fs::path approvals = app_data / kApprovalsName;
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return Err{fmt::format("Could not make {}: {}", path_text(bin), ec.message())};
  velk::Fd approvals_fd;
  ec = open_private_folder(approvals, approvals_fd);
  if (ec) return Err{fmt::format("Could not make the approvals folder: {}", ec.message())};
  keep_event_log_private(app_data);

  const fs::path path = app_data / kScriptName;
  const std::string text = script(app_data / kEventLogName, approvals, limits);
  // Replaced whole: an agent may be running the old script right now, and a
  // shell reads its script as it goes.
  if (const auto failed = velk::replace_file(path, text, {.mode = 0755, .keep_mode = false}))
    return Err{fmt::format("Could not write the hook: {}", velk::errno_text(failed->err))};
  return path;
}

Result<Json> read_json(const fs::path& path) {
  std::string text;
  if (const int e = read_whole(path, text)) {
    if (e == ENOENT) return Json(nullptr);
    return Err{fmt::format("Could not read {}: {}", path_text(path), velk::errno_text(e))};
  }
  if (velk::text::utf8_lossy(text) != text) {
    return Err{fmt::format("Could not read {}: it is not UTF-8 text", path_text(path))};
  }
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return Json(nullptr);
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) return Err{fmt::format("{} is not plain JSON; Velk left it alone.", path_text(path))};
  return value;
}

std::string settings_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<void> keep_copy(const fs::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || velk::text::utf8_lossy(ext) != ext) ext = "bak";
  fs::path copy = path;
  copy.replace_extension(ext + ".before-velkos");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Looked up without following a link: whatever holds the copy's name,
  // the program never writes through it.
  struct stat copy_st {};
  if (::lstat(copy.c_str(), &copy_st) == 0) return {};

  const auto fail = [&](int e) {
    return Err{fmt::format("Could not keep a copy of {}: {}", path_text(path), velk::errno_text(e))};
  };
  std::string content;
  if (const int e = read_whole(path, content)) return fail(e);
  velk::Fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!fd.ok()) return fail(errno);
  int e = write_all(fd.get(), content);
  if (!e && ::fchmod(fd.get(), st.st_mode & 07777) != 0) e = errno;
  if (const int closed = fd.close(); !e) e = closed;
  if (e) return fail(e);
  return {};
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return Err{fmt::format("Could not make {}: {}", path_text(folder), ec.message())};

  fs::path fresh = path;
  fresh.replace_extension("velkos-new");
  // The agents' files are often links into a dotfiles folder: the mode is
  // read through the link, and the link is replaced by the file.
  const velk::WriteOptions options{.mode = 0644, .mode_through_link = true, .temp = fresh};
  if (auto failed = velk::replace_file(path, text, options)) {
    const bool replacing = failed->step == velk::WriteFailure::Step::Replace;
    return Err{fmt::format("Could not {} {}: {}", replacing ? "replace" : "write", path_text(path),
                           velk::errno_text(failed->err))};
  }
  return {};
}

std::mutex& edit_mutex() {
  static auto* mu = new std::mutex;  // never destroyed: work may still run at exit
  return *mu;
}

std::error_code open_private_folder(const fs::path& folder, velk::Fd& out) {
  const auto error = [](int e) { return std::error_code(e, std::generic_category()); };
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return error(errno);
  out.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.ok()) return error(errno);
  if (::fchmod(out.get(), 0700) != 0) return error(errno);
  return {};
}

void keep_event_log_private(const fs::path& app_data) {
  const fs::path log = app_data / kEventLogName;
  velk::Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok() && errno == EEXIST) fd.reset(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    (void)::fchmod(fd.get(), 0600);
}

}  // namespace agents
