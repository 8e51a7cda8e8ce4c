/*
 * Answers the pages' questions about permissions and the system by asking the platform layer and
 * turning raw statuses into words or JSON values. Nothing is cached, so each call reads the
 * present state. Failures become an ordinary value such as "unknown", null, false or 1 rather than
 * an error.
 */
#include "shell/grants.h"

#include <algorithm>

#include "common/event_store_word.h"
#include "common/programs.h"
#include "platform/event_store.h"
#include "platform/permissions.h"
#include "platform/run.h"
#include "util/one_shot.h"
#include "util/semver.h"
#include "util/text.h"

namespace grants {
namespace {

// The name is what the page receives in its row; the bundle id is what the status is asked for.
struct AutomationTarget {
  const char* name;
  const char* bundle_id;
};
constexpr AutomationTarget kTargets[] = {
    {"Mail", "com.apple.mail"},          {"Things", "com.culturedcode.ThingsMac"},
    {"Messages", "com.apple.MobileSMS"}, {"Contacts", "com.apple.AddressBook"},
    {"Notes", "com.apple.Notes"},        {"System Events", "com.apple.systemevents"},
};

constexpr const char* kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Text made only of whitespace gives "", since the second loop stops at b.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// No status and an unlisted number both give "unknown", so a new status is never shown as granted.
// 1 and 2 are not told apart.
std::string microphone_word(std::optional<int> status) {
  if (!status) return "unknown";
  switch (*status) {
    case 0: return "ask";
    case 1:
    case 2: return "denied";
    case 3: return "granted";
    default: return "unknown";
  }
}

// "closed" is kept apart from "denied": -600 gives the first and -1743 the second. Codes not
// listed fall to "unknown".
std::string automation_word(std::optional<int> status) {
  if (!status) return "unknown";
  switch (*status) {
    case 0: return "allowed";
    case -1743: return "denied";
    case -1744: return "ask";
    case -600: return "closed";
    default: return "unknown";
  }
}

}  // namespace grants

namespace grants {

tk::Json accessibility_trusted() { return tk::Json(platform::accessibility_trusted()); }
tk::Json screen_recording_allowed() { return tk::Json(platform::screen_capture_preflight()); }
tk::Json request_screen_recording() { return tk::Json(platform::screen_capture_request()); }
tk::Json mac_microphone_access() { return tk::Json(grants::microphone_word(platform::microphone_status())); }
// The event store's own status, which its requests read too.
tk::Json mac_calendar_access() {
  return tk::Json(actions::event_store_word(platform::event_store::status(platform::event_store::Entity::events)));
}
tk::Json mac_todos_access() {
  return tk::Json(actions::event_store_word(platform::event_store::status(platform::event_store::Entity::reminders)));
}
tk::Json mac_idle_seconds() { return tk::Json(platform::seconds_since_last_input()); }

// Blocks the calling thread until the answer arrives or 300 seconds pass, so it must not run on a
// thread that has to stay responsive. A request that could not start and one that timed out both
// give false, the same as a refusal.
tk::Json mac_request_microphone(tk::App& app) {
  velk::OneShot<bool> granted;
  if (!platform::request_microphone(granted.sender())) return tk::Json(false);
  return tk::Json(granted.wait_for(*app.clock(), grants::kMicrophoneWait).value_or(false));
}

// Gives one [name, word] pair per target in table order, for example ["Mail","allowed"] for status
// 0.
tk::Json mac_automation() {
  tk::Json rows = tk::Json::array();
  for (const auto& target : grants::kTargets) {
    rows.push_back(
        tk::Json::array({target.name, grants::automation_word(platform::automation_status(target.bundle_id))}));
  }
  return rows;
}

// A version that does not parse is passed on as written. "macos" stays null when the program
// cannot be run, does not succeed or prints only whitespace.
tk::Json mac_about(tk::App& app) {
  auto version = velk::SemVer::parse(app.context().version);
  tk::Json about = tk::Json::object();
  about["appVersion"] = version.ok() ? version.value().to_string() : app.context().version;
  tk::Json macos = nullptr;
  auto ran = actions::run(actions::programs::sw_vers(), {"-productVersion"}, std::chrono::seconds(3));
  if (ran.ok() && ran.value().ok) {
    // The output ends in a newline, so "14.5\n" becomes "14.5".
    const std::string v = grants::trimmed(ran.value().out);
    if (!v.empty()) macos = v;
  }
  about["macos"] = macos;
  about["arch"] = grants::kArch;
  return about;
}

tk::Json mac_languages() {
  tk::Json out = tk::Json::object();
  out["app"] = platform::app_localizations();
  out["system"] = platform::preferred_languages();
  return out;
}

// A failed count is answered as one display.
tk::Json mac_display_count() {
  auto count = platform::active_display_count();
  return tk::Json(count.ok() ? count.value() : 1u);
}

}  // namespace grants
