// The local calendar through the date library's zone database. Zone files
// list their transitions only up to 2037; beyond a file's last transition its
// footer rule (a POSIX TZ string) decides, as the system's own readers do.
#include "platform/local_calendar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <date/ptz.h>
#include <date/tz.h>

namespace platform::local_calendar {
namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = date::sys_time<Seconds>;
using LocalSeconds = date::local_time<Seconds>;

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

struct Zone {
  const date::time_zone* listed = nullptr;  // none: UTC
  // From the file's last transition on, the footer's rule, when it has one.
  std::optional<int64_t> last_transition;
  std::optional<Posix::time_zone> footer;
};

// The last transition and the footer of a TZif file of version 2 or later.
void read_tail(const std::string& path, Zone& zone) {
  std::ifstream in(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 44;
  if (s.size() < kHeader || s.compare(0, 4, "TZif") != 0 || s[4] < '2') return;
  auto block = [&](size_t at, size_t time_size) -> std::optional<size_t> {
    if (s.size() < at + kHeader) return std::nullopt;
    const uint64_t isut = be32(s, at + 20), isstd = be32(s, at + 24), leap = be32(s, at + 28), times = be32(s, at + 32),
                   types = be32(s, at + 36), chars = be32(s, at + 40);
    return at + kHeader + times * time_size + times + types * 6 + chars + leap * (time_size + 4) + isstd + isut;
  };
  const auto second = block(0, 4);
  if (!second) return;
  const auto end = block(*second, 8);
  if (!end || *end >= s.size()) return;
  const uint32_t times = be32(s, *second + 32);
  if (times > 0) {
    const size_t at = *second + kHeader + (times - 1) * 8;
    uint64_t t = 0;
    for (size_t i = 0; i < 8; ++i) t = (t << 8) | uint8_t(s[at + i]);
    zone.last_transition = static_cast<int64_t>(t);
  }
  if (s[*end] != '\n') return;
  const size_t close = s.find('\n', *end + 1);
  if (close == std::string::npos) return;
  const std::string footer = s.substr(*end + 1, close - *end - 1);
  if (footer.empty()) return;
  try {
    zone.footer.emplace(footer);
  } catch (const std::exception&) {
  }
}

// The current zone, by TZ or /etc/localtime, kept per name once read.
const Zone& current() {
  static std::mutex mu;
  static auto* zones = new std::map<std::string, std::unique_ptr<Zone>>;
  const char* tz = std::getenv("TZ");
  std::string name = tz ? tz : "";
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  std::lock_guard lock(mu);
  auto& slot = (*zones)[name];
  if (slot) return *slot;
  slot = std::make_unique<Zone>();
  try {
    if (name.empty()) {
      slot->listed = date::current_zone();
      read_tail("/etc/localtime", *slot);
    } else {
      slot->listed = date::locate_zone(name);
      read_tail("/usr/share/zoneinfo/" + std::string(slot->listed->name()), *slot);
    }
  } catch (const std::exception&) {
    slot->listed = nullptr;  // an unknown zone reads as UTC
  }
  return *slot;
}

bool past_listed(const Zone& zone, int64_t utc_seconds) {
  return zone.footer && zone.last_transition && utc_seconds >= *zone.last_transition;
}

// Local time to UTC: a skipped or repeated local time takes the offset in
// force before the change.
SysSeconds to_sys(const Zone& zone, LocalSeconds local) {
  if (!zone.listed) return SysSeconds(local.time_since_epoch());
  const auto info = zone.listed->get_info(local);
  SysSeconds guess = SysSeconds(local.time_since_epoch()) - info.first.offset;
  if (past_listed(zone, guess.time_since_epoch().count())) {
    const auto rule = zone.footer->get_info(local);
    guess = SysSeconds(local.time_since_epoch()) - rule.first.offset;
  }
  return guess;
}

Seconds offset_at(const Zone& zone, SysSeconds utc) {
  if (!zone.listed) return Seconds(0);
  if (past_listed(zone, utc.time_since_epoch().count())) return zone.footer->get_info(utc).offset;
  return zone.listed->get_info(utc).offset;
}

}  // namespace

std::optional<double> date_of(const Components& c) {
  if (!c.year || !c.month || !c.day) return std::nullopt;
  if (*c.year < -32767 || *c.year > 32767 || *c.month < 1 || *c.month > 12 || *c.day < 1 || *c.day > 31)
    return std::nullopt;
  const date::year_month_day ymd{date::year{*c.year}, date::month{unsigned(*c.month)}, date::day{unsigned(*c.day)}};
  if (!ymd.ok()) return std::nullopt;
  const int hour = c.hour.value_or(0), minute = c.minute.value_or(0);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  const LocalSeconds local =
      LocalSeconds(date::local_days(ymd).time_since_epoch()) + std::chrono::hours(hour) + std::chrono::minutes(minute);
  return static_cast<double>(to_sys(current(), local).time_since_epoch().count());
}

Components components_of(double seconds, bool with_time) {
  const SysSeconds utc{Seconds(static_cast<int64_t>(std::floor(seconds)))};
  const auto local = utc + offset_at(current(), utc);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  Components c{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), std::nullopt, std::nullopt};
  if (with_time) {
    const date::hh_mm_ss hms{local - day};
    c.hour = int(hms.hours().count());
    c.minute = int(hms.minutes().count());
  }
  return c;
}

}  // namespace platform::local_calendar
