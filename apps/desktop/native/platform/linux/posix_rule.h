#pragma once
// A POSIX time zone rule, "std offset[dst[offset][,start[/time],end[/time]]]",
// as TZ or a zone file's footer states it, read and applied as the C library
// does. A change's time may carry a sign and up to 167 hours
// ("M3.5.0/-1", "M10.5.0/100"): a change can fall on another day than its
// date names.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform::local_calendar {

inline constexpr int64_t kDay = 86400;
inline constexpr int64_t kEver = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// From begin (included) to end (excluded), in seconds since 1970, this many
// seconds east of UTC.
struct Span {
  int64_t begin = kEver, end = kNever;
  int64_t offset = 0;
};

// When in a year summer time starts or ends: a day, and a time of that day in
// the local time in force before the change.
struct RuleChange {
  enum class Day : uint8_t {
    julian,      // "Jn": 1 to 365, February 29 never counted
    zero_based,  // "n": 0 to 365, February 29 counted
    month_week,  // "Mm.w.d": weekday d (0 Sunday) of week w (5: the last) of month m
  };
  Day kind = Day::month_week;
  int day = 0;  // n, or the weekday
  int month = 0, week = 0;
  int32_t time = 2 * 3600;  // seconds from that day's midnight, ±167 hours
  bool operator==(const RuleChange&) const = default;
};

struct PosixRule {
  int32_t standard = 0;  // seconds east of UTC
  int32_t summer = 0;
  bool has_summer = false;
  RuleChange start, end;
  bool operator==(const PosixRule&) const = default;
};

// The rule `text` states; nothing when any part of it does not read (the C
// library would take what reads up to there). Summer time named without
// its dates takes the United States' ("M3.2.0,M11.1.0").
std::optional<PosixRule> read_posix_rule(std::string_view text);

// The span of the rule that holds `t`.
Span rule_span(const PosixRule& rule, int64_t t);

}  // namespace platform::local_calendar
