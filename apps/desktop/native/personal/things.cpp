/*
 * Lists, adds, moves and completes to-dos in Things by running scripts and reading the text they
 * answer with. Those commands all go through things(), which checks that the app is there, runs
 * the script and turns a failure into a message for the user. Open to-dos are read by parse_open
 * and finished ones row by row, both through parse_row. Times arrive as seconds relative to now,
 * so a command takes `now` once and uses it for every answer it reads; otherwise the same to-do
 * could get different times. Nothing is cached between calls.
 */
#include "personal/things.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>

#include "common/applescript.h"
#include "common/helpers.h"
#include "common/script_answer.h"
#include "personal/things_scripts.h"
#include "platform/installed_apps.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace things {

namespace osa = actions::applescript;
using velk::text::lower_case;
using velk::text::scalar_at;
using velk::text::trim;
using namespace std::chrono_literals;

namespace {

constexpr auto kScriptLimit = 60s;
constexpr size_t kShortText = 300;
constexpr size_t kMostOpen = 60;
constexpr const char* kPerList = "60";
constexpr double kMinute = 60000;
// Beyond every date a calendar holds: ±100,000,000 days.
constexpr double kFarthest = 8.64e15;
// These come first in the lists handed out, and which_list tries them before projects and areas.
constexpr std::array<std::string_view, 5> kBuiltIn = {"Inbox", "Today", "Upcoming", "Anytime", "Someday"};

constexpr const char* kUnreadable = "Things gave an answer Velk could not read.";
constexpr const char* kNotATodo = "That is not a Things to-do.";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool holds_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [c, n] = scalar_at(s, i);
    if (is_control(c)) return true;
    i += n;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number, the whole text: an optional sign, digits
// with an optional fraction, an optional exponent. Nothing for anything else
// ("inf", "nan", "0x10") and for a number too large for a double; one too
// small reads as 0.
std::optional<double> decimal(std::string_view s) {
  // The text is checked by hand before from_chars sees it, since from_chars would also take "inf"
  // and "nan" and would stop quietly at trailing characters.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t mantissa = i;
  size_t whole = 0, fraction = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++fraction;
  }
  // "5." and ".5" pass, a lone "." or sign does not. From here on the text is known not to be
  // empty, which s.front() below relies on.
  if (whole + fraction == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t digits = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == digits) return std::nullopt;
    i = j;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes no "+".
  std::string_view body = s;
  const bool negative = s.front() == '-';
  // Drops a sign of either kind, so from_chars reads the bare magnitude and the minus is put back
  // at the end.
  body.remove_prefix(mantissa);
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: tell them apart by the number's decimal
    // magnitude, the place of its first significant digit plus the exponent.
    long magnitude = 0;
    size_t k = 0;
    while (k < body.size() && (body[k] == '0' || body[k] == '.')) ++k;
    const size_t dot = body.find('.');
    const size_t digits_end = body.find_first_of("eE");
    const size_t int_end = std::min(dot, digits_end);
    if (k < int_end) {
      magnitude = static_cast<long>(int_end - k);
    } else {
      // For "0.001e-400" the first significant digit is at k = 4 and the point at 1, giving -2;
      // the exponent makes it -402, so the number reads as 0.
      magnitude = -static_cast<long>(k - (dot == std::string_view::npos ? 0 : dot + 1));
    }
    if (digits_end != std::string_view::npos) {
      long e = 0;
      std::string_view ex = body.substr(digits_end + 1);
      const bool neg_ex = ex.starts_with('-');
      if (ex.starts_with('+') || ex.starts_with('-')) ex.remove_prefix(1);
      // The cap keeps a long run of exponent digits from overflowing e, and is still far beyond
      // any exponent a double can hold.
      for (char c : ex) e = std::min(e * 10 + (c - '0'), 1'000'000L);
      magnitude += neg_ex ? -e : e;
    }
    if (magnitude > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

std::string one_spaced(std::string_view s) {
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string lines(std::string_view answer) { return std::string(osa::without_line_ends(answer)); }

}  // namespace

bool installed() { return platform::application_url(kBundleId).has_value(); }

// On success the answer comes back without its line ends. On failure the order of the tests
// decides the message: a to-do that cannot be found first, then a missing permission, then the
// script's own error cut to 200.
velk::Result<std::string> things(std::string_view script, const std::vector<std::string>& args) {
  if (!installed()) return velk::Err{"Things is not on this Mac."};
  auto ran = osa::run(script, args, kScriptLimit);
  if (!ran.ok()) return velk::Err{ran.error()};
  const auto& r = ran.value();
  if (r.ok) return lines(r.out);
  if (r.err.find("-1728") != std::string::npos || r.err.find("-1719") != std::string::npos)
    return velk::Err{"That to-do is not in Things any more."};
  if (osa::not_authorized(r.err)) return velk::Err{osa::automation("Things")};
  return velk::Err{actions::clip(r.err, 200)};
}

// Whole milliseconds since the clock's epoch, or 0 for a clock set before it.
double now_ms(const velk::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  return static_cast<double>(seconds.count()) * 1000 + static_cast<double>(millis.count());
}

std::optional<double> moment(std::string_view text, double now) {
  const auto s = decimal(trim(text));
  if (!s) return std::nullopt;
  const double at = std::round((now + *s * 1000) / kMinute) * kMinute;
  // Multiplying by 1000 can overflow to infinity even for a number that was read well, so the
  // check comes after the sum.
  if (!std::isfinite(at) || std::fabs(at) > kFarthest) return std::nullopt;
  return at;
}

std::string clip_chars(std::string_view text) { return std::string(velk::text::first_scalars(trim(text), kShortText)); }

// The fields are list, id, title, two times and, if sent, notes. A row without an id or a title
// gives nothing. The split stops at six, so a character 31 in the notes stays there.
std::optional<todos::Todo> parse_row(std::string_view record, double now) {
  const auto f = osa::split_at(record, osa::kFieldSeparator, 6);
  if (f.size() < 5) return std::nullopt;
  todos::Todo todo;
  todo.id = std::string(trim(f[1]));
  if (todo.id.empty()) return std::nullopt;
  todo.title = clip_chars(one_spaced(f[2]));
  if (todo.title.empty()) return std::nullopt;
  if (const auto list = trim(f[0]); !list.empty()) todo.list = std::string(list);
  todo.due = moment(f[3], now);
  // The second time counts only when the first cannot be read.
  if (!todo.due) todo.due = moment(f[4], now);
  if (f.size() > 5) {
    if (auto notes = clip_chars(f[5]); !notes.empty()) todo.notes = std::move(notes);
  }
  return todo;
}

// The first two records hold the names of projects and areas, and the to-dos start at the third.
// Fewer than two records means the answer is not a listing at all, which differs from a listing
// with no to-dos.
std::optional<todos::Todos> parse_open(std::string_view answer, double now) {
  const auto records = osa::split_at(osa::without_line_ends(answer), osa::kRowSeparator);
  if (records.size() < 2) return std::nullopt;
  todos::Todos out;
  auto add_list = [&](std::string_view name) {
    name = trim(name);
    if (name.empty() || std::find(out.lists.begin(), out.lists.end(), name) != out.lists.end()) return;
    out.lists.emplace_back(name);
  };
  for (auto name : kBuiltIn) add_list(name);
  for (size_t r = 0; r < 2; ++r)
    for (auto name : osa::split_at(records[r], osa::kFieldSeparator)) add_list(name);
  for (size_t r = 2; r < records.size(); ++r) {
    auto todo = parse_row(records[r], now);
    if (!todo) break;
    // A to-do sent twice keeps its first row, and with it the list named there.
    const bool seen =
        std::any_of(out.items.begin(), out.items.end(), [&](const todos::Todo& t) { return t.id == todo->id; });
    if (!seen) out.items.push_back(std::move(*todo));
  }
  // Dated to-dos come first, earliest first. Two undated ones compare as equal, so the stable sort
  // leaves them in the script's order.
  std::stable_sort(out.items.begin(), out.items.end(), [](const todos::Todo& a, const todos::Todo& b) {
    if (a.due.has_value() != b.due.has_value()) return a.due.has_value();
    if (!a.due) return false;
    return std::strong_order(*a.due, *b.due) < 0;
  });
  // Cut only after sorting, so the to-dos due soonest are the ones that stay.
  if (out.items.size() > kMostOpen) out.items.resize(kMostOpen);
  return out;
}

// Reads the same two head records as parse_open, but keeps whether a name is a project or an area,
// which the script needs as its first argument.
std::vector<NamedList> named_lists(std::string_view answer) {
  std::vector<NamedList> lists;
  const auto records = osa::split_at(answer, osa::kRowSeparator);
  for (size_t r = 0; r < 2 && r < records.size(); ++r)
    for (auto name : osa::split_at(records[r], osa::kFieldSeparator))
      if (const auto n = trim(name); !n.empty()) lists.push_back({std::string(n), r == 0 ? "project" : "area"});
  return lists;
}

// Letter case is ignored, but the name returned is spelled as Things has it: " today " gives
// "list" and "Today". A project that shares a built-in list's name cannot be chosen, as the
// built-in one matches first.
std::optional<ListChoice> which_list(std::string_view name, const std::vector<NamedList>& lists) {
  const std::string wanted = lower_case(trim(name));
  if (wanted.empty()) return std::nullopt;
  for (auto builtin : kBuiltIn)
    if (lower_case(builtin) == wanted) return ListChoice{"list", std::string(builtin)};
  for (const auto& l : lists)
    if (lower_case(l.name) == wanted) return ListChoice{l.kind, l.name};
  return std::nullopt;
}

// The length counts surrounding white space, while the control check leaves it out, so a line feed
// at the end is accepted.
bool valid_text(std::string_view text, size_t max) {
  return velk::text::scalar_count(text) <= max && !holds_control(trim(text));
}

// The limit here is 200 bytes of the untrimmed id, not characters. A leading "-" is refused so
// that the id cannot be taken for an option when it is passed as an argument.
bool valid_id(std::string_view id) {
  const auto trimmed = trim(id);
  return !trimmed.empty() && !trimmed.starts_with('-') && id.size() <= 200 && !holds_control(id);
}

bool mac_things_installed() { return installed(); }

velk::Result<todos::Todos> mac_things_todos(tk::App& app, const std::optional<std::string>& list) {
  auto first = things(scripts::kOpen, {"all", "", kPerList});
  if (!first.ok()) return velk::Err{first.error()};
  // One moment for both answers: the one the first run ended at.
  const double now = now_ms(*app.clock());
  auto open = parse_open(first.value(), now);
  if (!open) return velk::Err{kUnreadable};
  // A blank list name means the same as none: everything open.
  if (!list || trim(*list).empty()) return std::move(*open);
  const auto choice = which_list(*list, named_lists(first.value()));
  if (!choice) return velk::Err{"Things has no list called \u201c" + std::string(trim(*list)) + "\u201d."};
  auto second = things(scripts::kOpen, {choice->kind, choice->name, kPerList});
  if (!second.ok()) return velk::Err{second.error()};
  auto chosen = parse_open(second.value(), now);
  if (!chosen) return velk::Err{kUnreadable};
  // Only the to-dos are replaced. The list names stay those of the first run, so the caller still
  // gets the full choice.
  open->items = std::move(chosen->items);
  return std::move(*open);
}

velk::Result<std::vector<todos::Todo>> mac_things_done(tk::App& app, double from, double to) {
  // One moment for the argument, the reading and the window.
  const double now = now_ms(*app.clock());
  double back = (now - from) / 1000;
  // NaN is handled first because clamp would let it through and turning it into an integer is
  // undefined. The range is one minute to seven days: a `from` one day back gives 86,400, one
  // thirty days back gives 604,800.
  back = std::isnan(back) ? 60 : std::clamp(back, 60.0, 604800.0);
  const auto seconds = static_cast<int64_t>(std::round(back));
  auto answer = things(scripts::kDone, {std::to_string(seconds)});
  if (!answer.ok()) return velk::Err{answer.error()};
  std::vector<todos::Todo> kept;
  for (auto record : osa::split_at(answer.value(), osa::kRowSeparator)) {
    auto todo = parse_row(record, now);
    // An empty answer also ends up here as a record with too few fields, so no finished to-dos
    // gives an empty result, not an error.
    if (!todo) continue;
    const double at = todo->due.value_or(now);
    // The minute of slack on both sides makes up for moment's rounding, which can shift a time by
    // up to 30 seconds. Written as a negated test, it also drops every row when `from` or `to` is
    // NaN.
    if (!(at >= from - kMinute && at <= to + kMinute)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const todos::Todo& t) { return t.id == todo->id; })) continue;
    kept.push_back(std::move(*todo));
  }
  return kept;
}

velk::Result<std::string> mac_things_add(const std::string& title, const std::optional<std::string>& list,
                                         const std::optional<std::string>& notes, std::optional<int32_t> year,
                                         std::optional<uint32_t> month, std::optional<uint32_t> day) {
  const std::string_view name = trim(title);
  const std::string_view place = list ? trim(*list) : std::string_view();
  const std::string_view text = notes ? std::string_view(*notes) : std::string_view();
  // The notes are limited in length only, so they may hold line feeds; the title and the list name
  // may not hold controls.
  if (name.empty() || !valid_text(name, kShortText) || !valid_text(place, 200) || velk::text::scalar_count(text) > 4000)
    return velk::Err{"A to-do needs a short title."};
  // A day that cannot be read is left out, not refused.
  int32_t y = 0;
  uint32_t m = 0, d = 0;
  if (year && month && day && *year >= 2000 && *year <= 2100 && *month >= 1 && *month <= 12 && *day >= 1 &&
      *day <= 31) {
    y = *year;
    m = *month;
    d = *day;
  }
  // The script takes its arguments by position, so all six are sent: three zeros stand for no day,
  // and an empty text for no notes or no list.
  auto went = things(scripts::kAdd, {std::to_string(y), std::to_string(m), std::to_string(d), std::string(name),
                                     std::string(text), std::string(place)});
  if (!went.ok()) return velk::Err{went.error()};
  const std::string_view to = trim(went.value());
  // The script answers with the name of the list the to-do went to, so the message reports where
  // it landed, not what was asked for.
  if (to.empty() || to == "Inbox") return std::string("Added to the Things Inbox.");
  return "Added to " + std::string(to) + " in Things.";
}

velk::Result<std::string> mac_things_move(const std::string& id, int32_t year, uint32_t month, uint32_t day) {
  if (!valid_id(id)) return velk::Err{kNotATodo};
  // Unlike in mac_things_add, a day out of range is refused, since without a day there is nothing
  // to move to.
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31)
    return velk::Err{"That day can't be read."};
  auto name =
      things(scripts::kMove, {std::string(trim(id)), std::to_string(year), std::to_string(month), std::to_string(day)});
  if (!name.ok()) return velk::Err{name.error()};
  return "Moved " + std::string(trim(name.value())) + " in Things.";
}

// The script answers with the to-do's name, which goes into the message; an id that Things no
// longer knows fails inside things().
velk::Result<std::string> mac_things_complete(const std::string& id) {
  if (!valid_id(id)) return velk::Err{kNotATodo};
  auto name = things(scripts::kComplete, {std::string(trim(id))});
  if (!name.ok()) return velk::Err{name.error()};
  return "Ticked off " + std::string(trim(name.value())) + " in Things.";
}

}  // namespace things
