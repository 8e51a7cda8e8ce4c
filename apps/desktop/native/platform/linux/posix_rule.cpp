#include "platform/linux/posix_rule.h"

#include <algorithm>
#include <chrono>

#include <date/date.h>

namespace platform::local_calendar {
namespace {

// Gregorian dates and weekdays repeat every 400 years.
constexpr int64_t kCycle = 146097 * kDay;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool done() const { return at_ == s_.size(); }
  bool take(char c) {
    if (done() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool next_is(char c) const { return !done() && s_[at_] == c; }

  // A run of digits, held at `most` + 1 once past it; nothing without one.
  std::optional<int64_t> number(int64_t most) {
    if (done() || !digit(s_[at_])) return std::nullopt;
    int64_t n = 0;
    while (!done() && digit(s_[at_])) n = std::min(n * 10 + (s_[at_++] - '0'), most + 1);
    return n;
  }

  // A zone's abbreviation: three letters or more, or three or more letters,
  // digits, "+" and "-" between "<" and ">".
  bool name() {
    size_t n = 0;
    while (at_ + n < s_.size() && letter(s_[at_ + n])) ++n;
    if (n >= 3) {
      at_ += n;
      return true;
    }
    if (!take('<')) return false;
    n = 0;
    while (at_ + n < s_.size() &&
           (letter(s_[at_ + n]) || digit(s_[at_ + n]) || s_[at_ + n] == '+' || s_[at_ + n] == '-'))
      ++n;
    at_ += n;
    return n >= 3 && take('>');
  }

  // [+-]hh[:mm[:ss]] as seconds; each part at most its limit, or nothing
  // when `clamp` is false (else held at it).
  std::optional<int64_t> duration(int64_t hours, bool clamp) {
    const bool negative = take('-');
    if (!negative) take('+');
    int64_t total = 0;
    const int64_t limits[] = {hours, 59, 59}, units[] = {3600, 60, 1};
    for (int part = 0; part < 3; ++part) {
      if (part > 0 && !take(':')) break;
      auto n = number(limits[part]);
      if (!n) return std::nullopt;
      if (*n > limits[part]) {
        if (!clamp) return std::nullopt;
        n = limits[part];
      }
      total += *n * units[part];
    }
    return negative ? -total : total;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view s_;
  size_t at_ = 0;
};

// "Jn", "n" or "Mm.w.d", then "/time" (2:00 without).
std::optional<RuleChange> change(Reader& r) {
  RuleChange c;
  if (r.take('J')) {
    const auto n = r.number(365);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    c.kind = RuleChange::Day::julian;
    c.day = static_cast<int>(*n);
  } else if (r.take('M')) {
    const auto m = r.number(12);
    if (!m || !r.take('.')) return std::nullopt;
    const auto w = r.number(5);
    if (!w || !r.take('.')) return std::nullopt;
    const auto d = r.number(6);
    if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
    c.month = static_cast<int>(*m);
    c.week = static_cast<int>(*w);
    c.day = static_cast<int>(*d);
  } else {
    const auto n = r.number(365);
    if (!n || *n > 365) return std::nullopt;
    c.kind = RuleChange::Day::zero_based;
    c.day = static_cast<int>(*n);
  }
  if (r.take('/')) {
    const auto time = r.duration(167, false);
    if (!time) return std::nullopt;
    c.time = static_cast<int32_t>(*time);
  }
  return c;
}

int64_t days_from_civil(int year, unsigned month, unsigned day) {
  return date::sys_days(date::year(year) / date::month(month) / date::day(day)).time_since_epoch().count();
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The change's moment in `year` as local seconds since 1970 (the change's
// time may take it to another day, even into another year).
int64_t local_moment(const RuleChange& c, int year) {
  int64_t day = 0;
  switch (c.kind) {
    case RuleChange::Day::julian:
      day = days_from_civil(year, 1, 1) + c.day - 1 + (c.day >= 60 && date::year(year).is_leap());
      break;
    case RuleChange::Day::zero_based: day = days_from_civil(year, 1, 1) + c.day; break;
    case RuleChange::Day::month_week: {
      const date::year_month ym = date::year(year) / date::month(unsigned(c.month));
      const date::sys_days first(ym / date::day(1));
      const int weekday = static_cast<int>(date::weekday(first).c_encoding());
      const int length = static_cast<int>(unsigned((ym / date::last).day()));
      int d = (c.day - weekday + 7) % 7;
      for (int week = 1; week < c.week && d + 7 < length; ++week) d += 7;
      day = first.time_since_epoch().count() + d;
      break;
    }
  }
  return day * kDay + c.time;
}

// One UTC year of a rule: from its first second to the next year's, and
// the moments summer time starts and ends in it.
struct RuleYear {
  PosixRule rule;
  int64_t from = 0, to = 0;
  int64_t start = 0, end = 0;
};

// The year of `rule` that holds `u` (within 1970 to 2369). Conversions come
// in runs within a year, so each thread keeps the last one it was asked for.
const RuleYear& year_holding(const PosixRule& rule, int64_t u) {
  thread_local RuleYear last;
  if (u >= last.from && u < last.to && last.rule == rule) return last;
  const date::sys_days today(date::days(floor_div(u, kDay)));
  const date::year year = date::year_month_day(today).year();
  last.rule = rule;
  last.from = date::sys_days(year / 1 / 1).time_since_epoch().count() * kDay;
  last.to = last.from + (year.is_leap() ? 366 : 365) * kDay;
  // The start is given in standard time, the end in summer time.
  last.start = local_moment(rule.start, int(year)) - rule.standard;
  last.end = local_moment(rule.end, int(year)) - rule.summer;
  return last;
}

}  // namespace

std::optional<PosixRule> read_posix_rule(std::string_view text) {
  Reader r(text);
  PosixRule rule;
  // West of Greenwich is positive in the text, east in the rule.
  if (!r.name()) return std::nullopt;
  const auto standard = r.duration(24, true);
  if (!standard) return std::nullopt;
  rule.standard = static_cast<int32_t>(-*standard);
  rule.summer = rule.standard;
  if (r.done()) return rule;
  if (!r.name()) return std::nullopt;
  rule.has_summer = true;
  rule.summer = rule.standard + 3600;
  if (!r.done() && !r.next_is(',')) {
    const auto summer = r.duration(24, true);
    if (!summer) return std::nullopt;
    rule.summer = static_cast<int32_t>(-*summer);
  }
  if (r.done() || (r.take(',') && r.done())) {
    rule.start = RuleChange{RuleChange::Day::month_week, 0, 3, 2};
    rule.end = RuleChange{RuleChange::Day::month_week, 0, 11, 1};
    return rule;
  }
  const auto start = change(r);
  if (!start || !r.take(',')) return std::nullopt;
  const auto end = change(r);
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

// As the C library decides: the changes of the UTC year that holds `t`, the
// start in standard time and the end in summer time; summer time between
// them, or, where the end comes first (the south), outside them. A far
// moment is brought within the date library's years by whole 400-year
// cycles.
Span rule_span(const PosixRule& rule, int64_t t) {
  if (!rule.has_summer) return Span{kEver, kNever, rule.standard};
  t = std::clamp<int64_t>(t, -(int64_t{1} << 60), int64_t{1} << 60);
  const int64_t shift = floor_div(t, kCycle) * kCycle;
  const int64_t u = t - shift;
  const RuleYear& y = year_holding(rule, u);
  const bool summer = y.start > y.end ? (u < y.end || u >= y.start) : (u >= y.start && u < y.end);
  Span span{y.from, y.to, summer ? rule.summer : rule.standard};
  for (const int64_t change : {y.start, y.end}) {
    if (change <= u)
      span.begin = std::max(span.begin, change);
    else
      span.end = std::min(span.end, change);
  }
  span.begin += shift;
  span.end += shift;
  return span;
}

}  // namespace platform::local_calendar
