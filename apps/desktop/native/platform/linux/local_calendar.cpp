// The local calendar, with TZ read as the C library reads it: unset, the zone
// file /etc/localtime; a leading ':' dropped; an absolute path, that zone
// file; a name, the zone file of that name under $TZDIR (else
// /usr/share/zoneinfo); anything else, or a file that is no zone file, a
// POSIX rule. An empty TZ, ":" alone, and a text that is none of these give
// UTC, as there. Zone files list their changes only up to some year; past a
// file's last change its footer rule (a POSIX rule) decides, as the system's
// own readers do. Leap seconds are not counted. A zone file is read again
// when it changes (another file at its path, or the same one rewritten),
// whatever named it (the C library looks again only at /etc/localtime, at
// its next tzset): at most once a second it is looked at, as the zone clock
// counts.
#include "platform/local_calendar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <date/date.h>

#include "platform/linux/local_calendar_world.h"
#include "platform/linux/posix_rule.h"
#include "util/clock.h"
#include "util/fd.h"

namespace platform::local_calendar {
namespace {

using Seconds = std::chrono::seconds;
using LocalSeconds = date::local_time<Seconds>;

// Zone files are a few kilobytes; a larger file is no zone file.
constexpr off_t kMostZoneFile = 1 << 20;
// How often the zone file read is looked at again: a look is a stat, some
// microseconds, and conversions come by the thousand.
constexpr std::chrono::seconds kLookAgain{1};

// A zone file's changes and its footer rule; or TZ's rule alone (no types);
// or neither: UTC.
struct Zone {
  std::vector<int64_t> changes;  // ascending; each starts the type kinds[i]
  std::vector<uint8_t> kinds;
  std::vector<int32_t> offsets;  // per type
  std::vector<bool> summer;      // per type
  std::optional<PosixRule> rule;
};

Span span_at(const Zone& zone, int64_t t) {
  if (zone.offsets.empty()) return zone.rule ? rule_span(*zone.rule, t) : Span{};
  const auto& at = zone.changes;
  if (at.empty() || t < at.front()) {
    // Before the first change the C library takes the first type that is
    // not summer time (the first type when all are).
    size_t first = 0;
    while (first < zone.summer.size() && zone.summer[first]) ++first;
    if (first == zone.summer.size()) first = 0;
    return Span{kEver, at.empty() ? kNever : at.front(), zone.offsets[first]};
  }
  if (t >= at.back()) {
    if (!zone.rule) return Span{at.back(), kNever, zone.offsets[zone.kinds.back()]};
    Span span = rule_span(*zone.rule, t);
    span.begin = std::max(span.begin, at.back());
    return span;
  }
  const size_t i = static_cast<size_t>(std::upper_bound(at.begin(), at.end(), t) - at.begin()) - 1;
  return Span{at[i], at[i + 1], zone.offsets[zone.kinds[i]]};
}

// Local time to UTC: a skipped or repeated local time takes the offset in
// force before the change (a skipped one moves on by the gap, a repeated one
// gives the earlier moment). Offsets stay within a day, so the first span
// that can hold the answer is the one a day and more before.
int64_t to_utc(const Zone& zone, int64_t local) {
  Span span = span_at(zone, local - 2 * kDay);
  for (int step = 0; step < 64; ++step) {
    const int64_t at = local - span.offset;
    if (at < span.end) return at;
    const Span next = span_at(zone, span.end);
    if (local - next.offset < next.begin) return at;  // skipped
    span = next;
  }
  return local - span.offset;
}

// Which file a path led to, and as it was: another file there, or the same
// one rewritten, differs. The change time counts too: a copy that keeps its
// source's size and modification time (`cp -p`) changes only that, and no
// one can set it back.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return {st.st_dev,
          st.st_ino,
          st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec),
          static_cast<int64_t>(st.st_ctim.tv_sec),
          static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// What is at `path` now, links followed; nothing where nothing is.
std::optional<FileId> file_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

// The bytes of the regular file at `path`; `id` is what was there, read or
// not.
std::optional<std::string> small_regular_file(const std::string& path, std::optional<FileId>& id) {
  // Never blocks on a FIFO or a device that TZ names.
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    id = file_at(path);  // there, perhaps, but not to be read
    return std::nullopt;
  }
  id = id_of(st);
  if (!S_ISREG(st.st_mode) || st.st_size > kMostZoneFile) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

uint64_t big_endian(const std::string& s, size_t at, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

// A zone file (TZif): of version 2 and later its second, 64-bit part and
// footer; of version 1 its only part. False when the bytes are none.
bool read_zone_file(const std::string& s, Zone& zone) {
  constexpr size_t kHeader = 44;
  if (s.size() < kHeader || s.compare(0, 4, "TZif") != 0) return false;
  struct Counts {
    uint64_t isut, isstd, leap, times, types, chars;
  };
  const auto counts = [&](size_t at) {
    return Counts{big_endian(s, at + 20, 4), big_endian(s, at + 24, 4), big_endian(s, at + 28, 4),
                  big_endian(s, at + 32, 4), big_endian(s, at + 36, 4), big_endian(s, at + 40, 4)};
  };
  const auto size_of = [](const Counts& c, uint64_t time_size) {
    return c.times * time_size + c.times + c.types * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
  };
  size_t at = 0;
  uint64_t time_size = 4;
  Counts c = counts(0);
  if (s[4] >= '2') {
    const uint64_t first = size_of(c, 4);
    if (first > s.size() - kHeader || s.size() - kHeader - first < kHeader) return false;
    at = kHeader + static_cast<size_t>(first);
    if (s.compare(at, 4, "TZif") != 0) return false;
    c = counts(at);
    time_size = 8;
  }
  if (c.types == 0 || c.types > 256 || size_of(c, time_size) > s.size() - at - kHeader) return false;
  size_t p = at + kHeader;
  for (uint64_t i = 0; i < c.times; ++i, p += time_size) {
    const uint64_t raw = big_endian(s, p, time_size);
    const int64_t t = time_size == 4 ? int64_t(int32_t(uint32_t(raw))) : int64_t(raw);
    if (!zone.changes.empty() && t <= zone.changes.back()) return false;
    zone.changes.push_back(t);
  }
  for (uint64_t i = 0; i < c.times; ++i, ++p) {
    const uint8_t kind = uint8_t(s[p]);
    if (kind >= c.types) return false;
    zone.kinds.push_back(kind);
  }
  for (uint64_t i = 0; i < c.types; ++i, p += 6) {
    const int64_t offset = int32_t(uint32_t(big_endian(s, p, 4)));
    if (offset <= -kDay || offset >= kDay) return false;
    zone.offsets.push_back(static_cast<int32_t>(offset));
    zone.summer.push_back(s[p + 4] != 0);
  }
  p += static_cast<size_t>(c.chars + c.leap * (time_size + 4) + c.isstd + c.isut);
  // The footer: a POSIX rule between two newlines, perhaps empty.
  if (time_size == 8 && p < s.size() && s[p] == '\n') {
    const size_t close = s.find('\n', p + 1);
    if (close != std::string::npos && close > p + 1) zone.rule = read_posix_rule(s.substr(p + 1, close - p - 1));
  }
  return true;
}

// A zone as read for one value of TZ, and the file it was read from.
struct Loaded {
  std::shared_ptr<const Zone> zone;
  std::string path;              // the zone file TZ leads to; empty where it leads to none
  std::optional<FileId> file;    // what was at the path when it was read
  velk::Clock::time_point seen;  // when the path was last looked at
};

Loaded load(const char* tz) {
  Loaded loaded;
  std::string tz_value = tz ? tz : "/etc/localtime";
  if (!tz_value.empty() && tz_value.front() == ':') tz_value.erase(0, 1);
  if (tz_value.empty()) {
    loaded.zone = std::make_shared<const Zone>();
    return loaded;
  }
  loaded.path = tz_value;
  if (tz_value.front() != '/') {
    const char* dir = std::getenv("TZDIR");
    loaded.path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + tz_value;
  }
  if (const auto bytes = small_regular_file(loaded.path, loaded.file)) {
    Zone file;
    if (read_zone_file(*bytes, file)) {
      loaded.zone = std::make_shared<const Zone>(std::move(file));
      return loaded;
    }
  }
  Zone zone;
  if (tz) zone.rule = read_posix_rule(tz_value);
  loaded.zone = std::make_shared<const Zone>(std::move(zone));
  return loaded;
}

struct Zones {
  std::mutex mu;
  std::map<std::optional<std::string>, Loaded> by_tz;
  std::shared_ptr<velk::Clock> clock;  // a test's; none: the coarse clock
};

// Every conversion reads the time: the coarse monotonic clock, a few
// nanoseconds a read where the precise one takes tens or more, is precise
// enough for looks a second apart.
velk::Clock::time_point now(const Zones& z) {
  if (z.clock) return z.clock->now();
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return velk::Clock::time_point(std::chrono::duration_cast<velk::Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Never destroyed: conversions may run on threads still going at exit.
Zones& zones() {
  static auto* z = new Zones;
  return *z;
}

// The current zone, by TZ: read once per value of TZ, and again when the
// file it was read from has changed.
std::shared_ptr<const Zone> current() {
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> key = tz ? std::optional<std::string>(tz) : std::nullopt;
  auto& z = zones();
  std::lock_guard lock(z.mu);
  const auto now = local_calendar::now(z);
  auto [it, fresh] = z.by_tz.try_emplace(key);
  Loaded& slot = it->second;
  if (fresh) {
    slot = load(tz);
    slot.seen = now;
  } else if (!slot.path.empty() && now - slot.seen >= kLookAgain) {
    slot.seen = now;
    if (file_at(slot.path) != slot.file) {
      slot = load(tz);
      slot.seen = now;
    }
  }
  return slot.zone;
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
  return static_cast<double>(to_utc(*current(), local.time_since_epoch().count()));
}

Components components_of(double seconds, bool with_time) {
  const int64_t utc = static_cast<int64_t>(std::floor(seconds));
  const LocalSeconds local{Seconds(utc + span_at(*current(), utc).offset)};
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  Components c{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), std::nullopt, std::nullopt};
  if (with_time) {
    const date::hh_mm_ss<Seconds> hms{local - day};
    c.hour = int(hms.hours().count());
    c.minute = int(hms.minutes().count());
  }
  return c;
}

}  // namespace platform::local_calendar

namespace platform::world {

void use_zone_clock(std::shared_ptr<velk::Clock> clock) {
  auto& z = local_calendar::zones();
  std::lock_guard lock(z.mu);
  z.clock = std::move(clock);
  // Times of one clock mean nothing on another: every zone is read afresh.
  z.by_tz.clear();
}

}  // namespace platform::world
