// Adding an event, and moving or removing one occurrence.
#include <cmath>

#include "personal/calendar.h"
#include "util/text.h"

namespace calendar {

namespace es = platform::event_store;

namespace {

// Gives the sentence to refuse with, or nothing when the times will do. An event of no length is
// refused too, since start must be strictly below end.
std::optional<std::string> check_times(double start, double end) {
  if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || end - start > kLongestSpanMs)
    return "An event needs a start before its end.";
  return std::nullopt;
}

// A title as the store holds it, made valid UTF-8: untrimmed, empty when
// missing.
std::string title_of(const es::Event& event) { return velk::text::utf8_lossy(event.title.value_or("")); }

// A text the page gave, trimmed; none when absent or blank.
std::optional<std::string> given(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string trimmed(velk::text::trim(*s));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Looks in a narrow window, then matches exactly. With at = 1,700,000,000,000 the store is asked
// for 1,699,999,940 to 1,700,000,060 s; a start 400 ms away matches, one a full 1000 ms away does
// not.
velk::Result<es::Event> occurrence(es::Store& store, const std::string& id, double at) {
  for (auto& e : es::events_between(store, (at - kOccurrenceSlackMs) / 1000, (at + kOccurrenceSlackMs) / 1000)) {
    // Cleaned by the same function event_of uses, so the id compares equal to the one handed out.
    // An event without an id was read as "" and can never be matched here.
    const auto own = text(e.id);
    if (own && *own == id && std::fabs(e.start * 1000 - at) < kOccurrenceMatchMs) return std::move(e);
  }
  return velk::Err{"That event is not on the calendar any more."};
}

std::optional<std::string> changeable(const es::Event& event) {
  // An event with no calendar at all counts as one that may not be changed.
  if (event.calendar && event.calendar->changeable) return std::nullopt;
  return "That calendar cannot be changed from this Mac.";
}

velk::Result<std::string> add(velk::Clock& clock, const std::string& title, double start, double end, bool all_day,
                              const std::optional<std::string>& location, const std::optional<std::string>& notes) {
  const std::string trimmed(velk::text::trim(title));
  // Length is counted in Unicode scalars after trimming, not in bytes, so 200 accented letters
  // still fit.
  if (trimmed.empty() || velk::text::scalar_count(trimmed) > kLongestTitle)
    return velk::Err{"An event needs a short title."};
  // Checked before the store is opened, so bad times never cause a question about access.
  if (auto bad = check_times(start, end)) return velk::Err{*bad};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  auto calendar = es::default_calendar(s);
  if (!calendar) return velk::Err{"There is no calendar to add events to."};

  es::Event event;
  event.title = trimmed;
  // An all-day event keeps its times as given: the store reads the flag.
  event.start = start / 1000;
  event.end = end / 1000;
  event.all_day = all_day;
  event.location = given(location);
  event.notes = given(notes);
  event.calendar = calendar;
  VELK_TRY(es::save_event(s, event));
  return "Added to " + velk::text::utf8_lossy(calendar->title.value_or("")) + ".";
}

velk::Result<std::string> reschedule(velk::Clock& clock, const std::string& id, double at, double start, double end) {
  if (auto bad = check_times(start, end)) return velk::Err{*bad};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  auto found = occurrence(s, id, at);
  if (!found.ok()) return velk::Err{found.error()};
  auto& event = found.value();
  if (auto refused = changeable(event)) return velk::Err{*refused};
  // Only the two times are replaced; the title, notes and all-day flag stay as the store gave
  // them. The old start, at, has done its work in finding the occurrence.
  event.start = start / 1000;
  event.end = end / 1000;
  VELK_TRY(es::save_event(s, event));
  return "Moved " + title_of(event) + ".";
}

velk::Result<std::string> remove(velk::Clock& clock, const std::string& id, double at) {
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  auto& s = *opened.value();
  auto found = occurrence(s, id, at);
  if (!found.ok()) return velk::Err{found.error()};
  const auto& event = found.value();
  if (auto refused = changeable(event)) return velk::Err{*refused};
  // Taken before the removal, so the closing sentence does not depend on the event afterwards.
  const std::string title = title_of(event);
  VELK_TRY(es::remove_event(s, event));
  return "Took " + title + " off the calendar.";
}

}  // namespace calendar
