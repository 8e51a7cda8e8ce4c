#include "actions/control.h"

#include <chrono>

#include "common/applescript.h"
#include "common/helpers.h"
#include "common/programs.h"
#include "platform/run.h"
#include "util/text.h"

namespace control {

namespace {

using namespace std::chrono_literals;
namespace text = velk::text;

constexpr std::string_view kAppearanceScript =
    "on run argv\n"
    "    set wanted to item 1 of argv\n"
    "    tell application \"System Events\" to tell appearance preferences\n"
    "        if wanted is \"toggle\" then\n"
    "            set dark mode to not dark mode\n"
    "        else\n"
    "            set dark mode to (wanted is \"on\")\n"
    "        end if\n"
    "        return dark mode\n"
    "    end tell\n"
    "end run";

struct Pane {
  std::string_view name, link;
};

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

bool control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

velk::Result<bool> dark(std::string mode) {
  if (mode != "on" && mode != "off" && mode != "toggle") return velk::Err{"unknown mode " + mode};
  auto ran = actions::run(actions::programs::osascript(), {"-e", std::string(kAppearanceScript), mode}, 20s);
  if (!ran) return velk::Err{ran.error()};
  if (ran.value().ok) return text::trim(ran.value().out) == "true";
  if (actions::applescript::not_authorized(ran.value().err)) return velk::Err{"automation"};
  return velk::Err{actions::clip(ran.value().err, 200)};
}

std::optional<std::string> settings_link(std::string_view pane) {
  for (const auto& p : kPanes)
    if (p.name == pane) return std::string(p.link);
  return std::nullopt;
}

std::optional<std::string> place_link(std::string_view in) {
  const std::string_view place = text::trim(in);
  if (place.empty()) return std::nullopt;
  size_t count = 0;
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
    const auto b = static_cast<unsigned char>(ch);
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
      dial += "%23";
    }
  }
  if (dial.empty() || digits < 3 || digits > 20) return std::nullopt;
  return "tel:" + dial;
}

velk::Result<void> open(const std::string& link) {
  auto ran = actions::run(actions::programs::open(), {link}, 5s);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{actions::clip(ran.value().err, 200)};
  return {};
}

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
