// plugin:autostart: enable, disable, is_enabled.
#include "toolkit/ops/autostart.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/home.h"
#include "toolkit/ops/call.h"
#include "toolkit/ops/files.h"
#include "toolkit/ops/paths.h"
#include "util/errors.h"

namespace tk::ops {
namespace {

// The escapes of a Desktop Entry string value, which keep it on one line.
std::string escape_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a leading space needs the escape, since readers drop blanks after the equals sign: "
      // My App" becomes "\sMy App".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: quoted, with the characters that stay special inside
// quotes escaped, and "%" doubled so it is no field code. The string escapes
// come on top, so a backslash in the path ends up as four.
std::string exec_argument(std::string_view argument) {
  // For /opt/a$b the loop gives "/opt/a\$b" with its quotes, and escape_value then doubles the
  // backslash to "/opt/a\\$b". A name such as 50% becomes 50%%.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_value(quoted);
}

velk::Result<std::string> own_program() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return velk::Err{velk::errno_text(errno)};
  // readlink cuts a long path without an error, so a completely filled buffer counts as too long.
  // The longest path accepted is 4095 bytes.
  if (static_cast<size_t>(n) >= path.size()) return velk::Err{velk::errno_text(ENAMETOOLONG)};
  path.resize(static_cast<size_t>(n));
  return path;
}

velk::Result<Work> enable(const Call& call) {
  const auto& context = call.app.context();
  // The strings are copied into the work because it runs later on the blocking pool, while the
  // Call holds only references.
  return Work([identifier = context.identifier, name = context.name]() -> Answer {
    // The inner lambda gathers the failures of all steps, so that each gets the same opening
    // sentence below.
    auto written = [&]() -> velk::Result<void> {
      TK_LET(file, autostart_file(identifier));
      TK_LET(program, own_program());
      // The folder has to exist first, since the new entry is written to a temporary file beside
      // its final place. Folders that already exist keep their mode.
      VELK_TRY(make_folders(paths::dirname(file), 0700));
      return write_whole_file(file, desktop_entry(name, program), 0644);
    }();
    if (!written.ok()) return velk::Err{fmt::format("could not turn on launch at login: {}", written.error())};
    return Json();
  });
}

velk::Result<Work> disable(const Call& call) {
  return Work([identifier = call.app.context().identifier]() -> Answer {
    auto file = autostart_file(identifier);
    // A missing entry counts as success, so disabling twice is fine. Another unlink error is put
    // into `file`, which lets the next line report both kinds of failure.
    if (file.ok() && ::unlink(file.value().c_str()) != 0 && errno != ENOENT) file = velk::Err{velk::errno_text(errno)};
    if (!file.ok()) return velk::Err{fmt::format("could not turn off launch at login: {}", file.error())};
    return Json();
  });
}

velk::Result<Work> is_enabled(const Call& call) {
  return Work([identifier = call.app.context().identifier]() -> Answer {
    auto file = autostart_file(identifier);
    if (!file.ok()) return velk::Err{fmt::format("could not check launch at login: {}", file.error())};
    struct stat st {};
    // The answer depends only on whether stat finds the entry; its contents are not read.
    return Json(::stat(file.value().c_str(), &st) == 0);
  });
}

}  // namespace

std::string desktop_entry(std::string_view name, std::string_view program) {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n", escape_value(name),
                     exec_argument(program));
}

velk::Result<std::string> autostart_file(std::string_view identifier) {
  // The identifier becomes a file name: a slash would lead to another folder, and a leading dot
  // would hide the entry.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.starts_with('.'))
    return velk::Err{fmt::format("no autostart entry can be named after `{}`", identifier)};
  std::string config;
  // XDG: a relative value is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && paths::is_absolute(xdg)) {
    config = xdg;
  } else if (const auto home = platform::home_dir()) {
    config = home->string() + "/.config";
  } else {
    return velk::Err{"could not find the home folder"};
  }
  // With XDG_CONFIG_HOME unset, the home folder /home/u and the identifier org.example.app, this
  // gives /home/u/.config/autostart/org.example.app.desktop.
  return paths::normalize(config + "/autostart/" + std::string(identifier) + ".desktop");
}

void declare_autostart(Declarations& ops) {
  // All three touch the file system, so their work is kept off the calling thread.
  add_blocking(ops, "plugin:autostart|enable", enable);
  add_blocking(ops, "plugin:autostart|disable", disable);
  add_blocking(ops, "plugin:autostart|is_enabled", is_enabled);
}

}  // namespace tk::ops
