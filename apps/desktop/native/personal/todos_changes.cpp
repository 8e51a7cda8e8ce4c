// Adding a reminder, moving it to another due date, and ticking it off.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <variant>

#include "personal/todos.h"
#include "util/text.h"
#include "util/url.h"

namespace todos {

namespace es = platform::event_store;

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count to the year before, so that a year starts in March and a leap day
  // comes last in it.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: 1 March gives 0 and 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. For
  // that date y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

constexpr double kDayMs = 86'400'000;
// The date library holds years -32767 to 32767; a day's margin on each side
// keeps every zone's local date inside.
constexpr double kEarliestDue = static_cast<double>(days_from_civil(-32766, 1, 1)) * kDayMs;
constexpr double kLatestDue = static_cast<double>(days_from_civil(32767, 1, 1)) * kDayMs;
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

// Answers the error sentence, or nothing when the due date is good. The upper end is exclusive.
// Must run before set_due, which converts without checking.
std::optional<std::string> check_due(double due) {
  if (!std::isfinite(due) || due < kEarliestDue || due >= kLatestDue) return "That due date is not a date.";
  return std::nullopt;
}

// Sets the due date (the local date, and the hour and minute when timed)
// and, when timed, one alarm at the exact moment.
void set_due(es::Reminder& reminder, double due, bool all_day) {
  const double seconds = due / 1000;
  reminder.due = platform::local_calendar::components_of(seconds, !all_day);
  // Appends to the alarms already there, so move_to clears them before it calls this.
  if (!all_day) reminder.alarms.push_back(es::Alarm{seconds, std::nullopt});
}

std::optional<std::string> link_of(const std::string& given) {
  const std::string trimmed(velk::text::trim(given));
  const bool known =
      trimmed.starts_with("https://") || trimmed.starts_with("http://") || trimmed.starts_with("file://");
  if (!known || !velk::url::parse(trimmed).ok()) return std::nullopt;
  return trimmed;
}

// Blank text becomes nothing, so a reminder never gets notes made of spaces.
std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(velk::text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// The title as the store holds it, made valid: untrimmed, empty when none.
std::string held_title(const es::Reminder& r) { return velk::text::utf8_lossy(r.title.value_or("")); }

// The reminder with this id, exactly as given.
velk::Result<es::Reminder> look_up(es::Store& store, const std::string& id) {
  // The store finds events by id as well as reminders, so the kind has to be told apart before the
  // value is taken out.
  auto item = es::item_with_id(store, id);
  if (std::holds_alternative<std::monostate>(item)) return velk::Err{"That reminder is not there any more."};
  if (std::holds_alternative<es::Event>(item)) return velk::Err{"That is not a reminder."};
  return std::get<es::Reminder>(std::move(item));
}

}  // namespace

// Title and due date are checked before the store is opened, so a bad request does not ask for
// access. A named list that is not found is an error and does not fall back to the default list.
velk::Result<std::string> add(velk::Clock& clock, const std::string& title, const std::optional<std::string>& list,
                              std::optional<double> due, bool all_day, const std::optional<std::string>& notes,
                              const std::optional<std::string>& url) {
  const std::string trimmed(velk::text::trim(title));
  if (trimmed.empty() || velk::text::scalar_count(trimmed) > kLongestTitle)
    return velk::Err{"A reminder needs a short title."};
  if (due)
    if (auto bad = check_due(*due)) return velk::Err{*bad};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();

  std::optional<es::Calendar> chosen;
  if (list && !velk::text::trim(*list).empty()) {
    auto found = find_list(s, velk::text::trim(*list));
    if (!found.ok()) return velk::Err{found.error()};
    chosen = std::move(found).value();
  } else {
    chosen = es::default_reminder_list(s);
    if (!chosen) return velk::Err{"There is no list to add reminders to."};
  }

  es::Reminder reminder;
  reminder.title = trimmed;
  reminder.list = chosen;
  reminder.notes = trimmed_text(notes);
  if (url) reminder.url = link_of(*url);
  if (due) set_due(reminder, *due, all_day);
  VELK_TRY(es::save_reminder(s, reminder));
  return "Added to " + title_of(*chosen) + ".";
}

velk::Result<std::string> move_to(velk::Clock& clock, const std::string& id, bool all_day, double due) {
  if (auto bad = check_due(due)) return velk::Err{*bad};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  auto found = look_up(s, id);
  if (!found.ok()) return velk::Err{found.error()};
  auto& reminder = found.value();
  // Refused before anything changes, so a ticked-off reminder keeps its due date and alarms.
  if (reminder.completed) return velk::Err{held_title(reminder) + " is already done."};
  // All earlier alarms go, not only the one for the old due date; an all-day move therefore leaves
  // the reminder with none.
  reminder.alarms.clear();
  set_due(reminder, due, all_day);
  VELK_TRY(es::save_reminder(s, reminder));
  return "Moved " + held_title(reminder) + ".";
}

// Unlike move_to, does not look at whether the reminder is completed: a second call saves again
// and answers the same sentence.
velk::Result<std::string> complete(velk::Clock& clock, const std::string& id) {
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  auto found = look_up(s, id);
  if (!found.ok()) return velk::Err{found.error()};
  auto& reminder = found.value();
  reminder.completed = true;
  VELK_TRY(es::save_reminder(s, reminder));
  return "Ticked off " + held_title(reminder) + ".";
}

}  // namespace todos
