/*
 * Switches the Mac's appearance, keeps it awake, puts the display to sleep, locks the screen, and
 * opens links to Settings panes, places in Maps and phone calls. The link builders only check and
 * convert their input, giving nothing when it cannot be used, and the functions that open links
 * turn that into an error message. Short programs are run to their end within a time limit, while
 * keep_awake starts a child that outlives the call. That child's pid sits in one slot under a
 * mutex, shared between keep_awake, which signals the child, and a detached thread, which waits
 * for it and reaps it.
 */
#include "actions/control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/applescript.h"
#include "common/helpers.h"
#include "common/programs.h"
#include "platform/mac_scripts.h"
#include "platform/permissions.h"
#include "platform/run.h"
#include "platform/system_events.h"
#include "util/errors.h"
#include "util/spawn_lock.h"
#include "util/text.h"

namespace control {

namespace {

using namespace std::chrono_literals;
namespace text = velk::text;

using platform::mac_scripts::kAppearanceScript;

// The views point at string literals, so they stay valid for the whole run.
struct Pane {
  std::string_view name, link;
};

// The names are the keys that settings_link compares in order, so they must stay unique: the first
// match wins.
constexpr Pane kPanes[] = {
    {"wifi", "x-apple.systempreferences:com.apple.wifi-settings-extension"},
    {"bluetooth", "x-apple.systempreferences:com.apple.BluetoothSettings"},
    {"network", "x-apple.systempreferences:com.apple.Network-Settings.extension"},
    {"sound", "x-apple.systempreferences:com.apple.Sound-Settings.extension"},
    {"displays", "x-apple.systempreferences:com.apple.Displays-Settings.extension"},
    {"battery", "x-apple.systempreferences:com.apple.Battery-Settings.extension"},
    {"notifications", "x-apple.systempreferences:com.apple.Notifications-Settings.extension"},
    {"focus", "x-apple.systempreferences:com.apple.Focus-Settings.extension"},
    {"appearance", "x-apple.systempreferences:com.apple.Appearance-Settings.extension"},
    {"wallpaper", "x-apple.systempreferences:com.apple.Wallpaper-Settings.extension"},
    {"desktop-dock", "x-apple.systempreferences:com.apple.Desktop-Settings.extension"},
    {"keyboard", "x-apple.systempreferences:com.apple.Keyboard-Settings.extension"},
    {"trackpad", "x-apple.systempreferences:com.apple.Trackpad-Settings.extension"},
    {"mouse", "x-apple.systempreferences:com.apple.Mouse-Settings.extension"},
    {"accessibility", "x-apple.systempreferences:com.apple.Accessibility-Settings.extension"},
    {"privacy", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"},
    {"storage", "x-apple.systempreferences:com.apple.settings.Storage"},
    {"software-update", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
    {"language-region", "x-apple.systempreferences:com.apple.Localization-Settings.extension"},
    {"date-time", "x-apple.systempreferences:com.apple.Date-Time-Settings.extension"},
    {"lock-screen", "x-apple.systempreferences:com.apple.Lock-Screen-Settings.extension"},
    {"screen-time", "x-apple.systempreferences:com.apple.Screen-Time-Settings.extension"},
    {"printers", "x-apple.systempreferences:com.apple.Print-Scan-Settings.extension"},
    {"users", "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension"},
    {"login-items", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
    {"time-machine", "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension"},
};

// True for U+0000 to U+001F, which include tab and line feed, and for U+007F to U+009F. place_link
// refuses a place that holds one.
bool control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Runs a program for 5 s: its error output clipped when it fails.
velk::Result<void> open_with(const std::string& program, const std::vector<std::string>& args) {
  // There are two kinds of failure: the run itself gives an error, which is passed on, or the
  // program ran and did not succeed.
  auto ran = actions::run(program, args, 5s);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{actions::clip(ran.value().err, 200)};
  return {};
}

// The keep-awake slot: the recorded child, and the mark a request leaves when
// it could not hand its child to a waiter.
struct Awake {
  // Guards both fields below. Signalling and reaping also happen under it, so a pid is not
  // signalled after it was reaped.
  std::mutex mu;
  std::optional<pid_t> child;
  // While this is set, keep_awake answers "busy" and leaves the recorded child alone.
  bool marked = false;
};

// Never destroyed: waiters may still run at exit.
Awake& AWAKE() {
  static auto* slot = new Awake;
  return *slot;
}

// Starts the program with all three standard streams on the null device and
// no other descriptor. 0, or the error number.
int spawn_quiet(const std::string& program, const std::vector<std::string>& args, pid_t& pid) {
  // The pointers lead into `program` and `args`, which must therefore stay unchanged until the
  // spawn is done. The list has to end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  posix_spawnattr_t attr;
  // The file actions exist by now, so a failure here must free them. Past this point the end of
  // the function frees both objects.
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // From here `e` keeps the first error and the later steps are skipped, so one cleanup serves
  // success and failure alike.
  int e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!e) e = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Blocked and ignored signals would pass on to the child. Clearing both makes sure that the
  // SIGTERM from keep_awake can end it.
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) {
    // Shared ownership lets several spawns go on at once and keeps out only an exclusive holder.
    // It covers both the choice of the executable and its start.
    std::shared_lock no_runnable_writes(velk::spawn_lock());
    const auto executable = ::actions::executable_for(program, args);
    // An empty path is reported as ENOENT, in the same form as posix_spawn's own error numbers.
    e = executable.path.empty() ? ENOENT
                                : posix_spawn(&pid, executable.path.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return e;
}

// Waits for the child to end without reaping it, so that its pid stays its
// own while the slot may still name it; then, under the lock, clears the
// slot if it still names this child and reaps it.
void wait_for_awake_child(pid_t pid) {
  // WNOWAIT leaves the ended child unreaped. The loop repeats only when a signal interrupted the
  // wait.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  auto& slot = AWAKE();
  std::lock_guard lock(slot.mu);
  // A newer child may be recorded by now. If 500 was replaced by 600, the slot holds 600 and stays
  // as it is, and only 500 is reaped below.
  if (!slot.marked && slot.child == pid) slot.child.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Holds the lock from the check to the end, so two requests at once cannot each leave a child
// running. If the new child cannot be started, the old one has already been told to end and the
// slot stays empty.
velk::Result<void> keep_awake(uint32_t minutes) {
  auto& slot = AWAKE();
  std::lock_guard lock(slot.mu);
  if (slot.marked) return velk::Err{"busy"};
  // The recorded child is not reaped before its waiter holds this lock, so
  // the pid is still that child's.
  if (const auto old = std::exchange(slot.child, std::nullopt)) ::kill(*old, SIGTERM);
  if (minutes == 0) return {};
  // Widened to 64 bits before the multiplication. A request for 1000 minutes is cut to 720, which
  // gives 43200 seconds.
  const uint64_t seconds = uint64_t{std::min<uint32_t>(minutes, 720)} * 60;
  pid_t pid = 0;
  // -w ties caffeinate to this program's pid, so the Mac is not kept awake after the program has
  // exited.
  const int e = spawn_quiet(actions::programs::caffeinate(),
                            {"-d", "-i", "-t", std::to_string(seconds), "-w", std::to_string(::getpid())}, pid);
  if (e != 0) return velk::Err{"could not start caffeinate: " + velk::errno_text(e)};
  // The waiter needs the lock held here, so even a child that ends at once is recorded before the
  // slot is cleared.
  slot.child = pid;
  try {
    std::thread(wait_for_awake_child, pid).detach();
  } catch (...) {
    // std::thread throws when no thread can be started. The child then runs without a waiter, and
    // the caller gets the exception.
    slot.marked = true;
    throw;
  }
  return {};
}

velk::Result<void> display_sleep() { return open_with(actions::programs::pmset(), {"displaysleepnow"}); }

bool lock_screen() {
  if (!platform::accessibility_trusted()) return false;
  return platform::post_lock_chord();
}

velk::Result<void> mac_lock_screen() {
  if (!lock_screen()) return velk::Err{"accessibility"};
  return {};
}

// The mode is checked before anything runs, and it reaches the script as an argument, not as part
// of its text.
velk::Result<bool> dark(std::string mode) {
  if (mode != "on" && mode != "off" && mode != "toggle") return velk::Err{"unknown mode " + mode};
  auto ran = actions::run(actions::programs::osascript(), {"-e", std::string(kAppearanceScript), mode}, 20s);
  if (!ran) return velk::Err{ran.error()};
  // osascript ends its output with a line feed, so it is trimmed before the comparison. Output
  // other than "true" counts as not dark.
  if (ran.value().ok) return text::trim(ran.value().out) == "true";
  // A missing automation permission gets an answer of its own, so that the caller can tell it from
  // other script errors.
  if (actions::applescript::not_authorized(ran.value().err)) return velk::Err{"automation"};
  return velk::Err{actions::clip(ran.value().err, 200)};
}

// Case counts: "wifi" gives a link, "WiFi" gives nothing.
std::optional<std::string> settings_link(std::string_view pane) {
  for (const auto& p : kPanes)
    if (p.name == pane) return std::string(p.link);
  return std::nullopt;
}

std::optional<std::string> place_link(std::string_view in) {
  const std::string_view place = text::trim(in);
  if (place.empty()) return std::nullopt;
  size_t count = 0;
  // `i` moves on by the bytes of a character and `count` by one, so 300 letters of two bytes each
  // still pass although they take 600 bytes.
  for (size_t i = 0; i < place.size(); ++count) {
    const auto [c, n] = text::scalar_at(place, i);
    if (control_character(c)) return std::nullopt;
    i += n;
  }
  if (count > 300) return std::nullopt;
  // The place is taken as UTF-8, invalid bytes replaced, then encoded.
  const std::string bytes = text::utf8_lossy(place);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "maps://?q=";
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // outside kHex.
    const auto b = static_cast<unsigned char>(ch);
    // These are the characters a URL may hold unencoded. The others become "%" and two hex digits,
    // so "São Paulo" turns into "S%C3%A3o%20Paulo" and a "&" cannot start another query field.
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (kept) {
      link += ch;
    } else {
      link += '%';
      link += kHex[b >> 4];
      link += kHex[b & 15];
    }
  }
  return link;
}

// Characters other than digits, "+", "*" and "#" are dropped, so spaces, dashes and brackets do no
// harm. "*100#" becomes "tel:*100%23".
std::optional<std::string> call_link(std::string_view number) {
  std::string dial;
  size_t digits = 0;
  for (const char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
      dial += c;
    } else if (c == '+' || c == '*') {
      dial += c;
    } else if (c == '#') {
      // A bare "#" would begin the URL's fragment and be lost from the number.
      dial += "%23";
    }
  }
  // Only digits count towards the limits: "**1" has three characters but one digit, and is
  // refused.
  if (dial.empty() || digits < 3 || digits > 20) return std::nullopt;
  return "tel:" + dial;
}

// The links built above begin with a scheme, so the program does not take them for an option.
velk::Result<void> open(const std::string& link) { return open_with(actions::programs::open(), {link}); }

velk::Result<void> mac_open_settings(std::string pane) {
  const auto link = settings_link(pane);
  if (!link) return velk::Err{"unknown pane " + pane};
  return open(*link);
}

velk::Result<void> mac_open_place(std::string place) {
  const auto link = place_link(place);
  if (!link) return velk::Err{"That isn't a place Maps can look for."};
  return open(*link);
}

velk::Result<void> mac_call(std::string number) {
  const auto link = call_link(number);
  if (!link) return velk::Err{"That isn't a number to call."};
  return open(*link);
}

}  // namespace control
