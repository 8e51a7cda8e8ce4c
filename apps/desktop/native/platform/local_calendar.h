#pragma once
// The person's calendar: Gregorian, in the current time zone (TZ, else
// /etc/localtime). Moments are seconds since 1970 as doubles.
#include <optional>

namespace platform::local_calendar {

// Civil date components; a missing one is undefined.
struct Components {
  std::optional<int> year, month, day, hour, minute;
};

// The moment the components name in the current zone: none when year, month
// or day is missing, or they make no real date within the years -32767 to
// 32767. A local time that the zone skips or repeats takes the offset in
// force before the change: a skipped one moves on by the gap, a repeated one
// gives the earlier moment. A missing hour or minute counts as 0.
std::optional<double> date_of(const Components& components);

// The local year, month and day of `seconds` in the current zone, and the
// hour and minute when `with_time`; seconds are dropped. The moment must lie
// within the years -32766 to 32766 (callers check).
Components components_of(double seconds, bool with_time);

}  // namespace platform::local_calendar
