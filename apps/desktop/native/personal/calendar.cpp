/*
 * Reads events from the system's event store and turns them into plain values for JSON. Data flows
 * one way: events checks the span, store_for opens a store once access is granted, and event_of
 * converts each chosen event, with text, email_of and attendees_of cleaning its parts. The store
 * counts in seconds while the results carry milliseconds, so times are scaled by 1000 at this
 * border. Nothing is kept between calls: each one opens its own store, and may block for up to 90
 * s when access is still undecided.
 */
#include "personal/calendar.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "common/event_store_word.h"
#include "util/one_shot.h"
#include "util/text.h"

namespace calendar {

namespace es = platform::event_store;

void to_json(tk::Json& j, const Attendee& a) {
  j = tk::Json::object();
  j["name"] = tk::or_null(a.name);
  j["email"] = tk::or_null(a.email);
}

void to_json(tk::Json& j, const CalendarEvent& e) {
  j = tk::Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["start"] = e.start;
  j["end"] = e.end;
  j["allDay"] = e.all_day;
  j["location"] = tk::or_null(e.location);
  j["calendar"] = tk::or_null(e.calendar);
  j["url"] = tk::or_null(e.url);
  j["notes"] = tk::or_null(e.notes);
  j["withOthers"] = e.with_others;
  j["attendees"] = e.attendees;
}

// Only the undecided status leads to a question; a status already settled as anything but full
// returns the refusal at once, without waiting.
velk::Result<StorePtr> store_for(es::Entity entity, velk::Clock& clock, const std::string& refusal) {
  const auto status = es::status(entity);
  auto store = std::make_unique<es::Store>();
  if (status == es::Access::full) return store;
  if (status != es::Access::not_determined) return velk::Err{refusal};
  // The completion may come after the wait gave up, or twice: the channel is
  // its own, and only its first answer counts.
  velk::OneShot<bool> granted;
  es::request_access(*store, entity, [send = granted.sender()](bool yes) { send(yes); });
  // No answer within the wait counts as a no. A person who agrees later is served by the next
  // call, which reads the status afresh.
  if (granted.wait_for(clock, kAccessWait).value_or(false)) return store;
  return velk::Err{refusal};
}

velk::Result<StorePtr> store(velk::Clock& clock) { return store_for(es::Entity::events, clock, "calendar"); }

std::string request(es::Entity entity, velk::Clock& clock) {
  (void)store_for(entity, clock, "");
  // The status is read again after the wait, so the word reflects what the system holds now and
  // not how store_for ended.
  return actions::event_store_word(es::status(entity));
}

std::optional<std::string> text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  // Repair comes before trimming, so the trim works on valid UTF-8.
  std::string trimmed(velk::text::trim(velk::text::utf8_lossy(*s)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> email_of(std::string_view link) {
  constexpr std::string_view kScheme = "mailto:";
  if (link.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = link[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = link.substr(kScheme.size());
  rest = rest.substr(0, rest.find('?'));
  const std::string trimmed(velk::text::trim(rest));
  std::string address;
  for (size_t i = 0; i < trimmed.size();) {
    if (trimmed.compare(i, 3, "%40") == 0) {
      address += '@';
      i += 3;
    } else {
      address += trimmed[i++];
    }
  }
  const size_t at = address.find('@');
  // Needs something before the first '@' and a dot somewhere after it, so "@example.com" and
  // "ann@localhost" both give none.
  if (at == std::string::npos || at == 0 || address.find('.', at + 1) == std::string::npos) return std::nullopt;
  for (size_t i = 0; i < address.size();) {
    const auto [c, n] = velk::text::scalar_at(address, i);
    // "%40" is the one escape decoded above, so a '%' still here means another escape, and the
    // link is refused instead of shown half decoded. A comma would mean a list of addresses.
    if (velk::text::is_white_space(c) || c == '%' || c == ',') return std::nullopt;
    i += n;
  }
  return address;
}

std::vector<Attendee> attendees_of(const std::vector<es::Participant>& participants) {
  std::vector<Attendee> out;
  for (const auto& p : participants) {
    // Counts the people kept, not those looked at, so skipped rooms do not use up the 12 places.
    if (out.size() == kMostAttendees) break;
    if (p.type == es::ParticipantType::room || p.type == es::ParticipantType::resource || p.is_current_user) continue;
    Attendee a{text(p.name), p.url ? email_of(velk::text::utf8_lossy(*p.url)) : std::nullopt};
    if (a.name || a.email) out.push_back(std::move(a));
  }
  return out;
}

CalendarEvent event_of(const es::Event& e) {
  CalendarEvent out;
  out.id = text(e.id).value_or("");
  out.title = text(e.title).value_or("Untitled");
  out.start = e.start * 1000;
  out.end = e.end * 1000;
  out.all_day = e.all_day;
  out.location = text(e.location);
  if (e.calendar) out.calendar = text(e.calendar->title);
  out.url = text(e.url);
  if (auto notes = text(e.notes)) out.notes = std::string(velk::text::first_scalars(*notes, kMostNoteCharacters));
  // Comes from the store's own flag, not from the filtered list below, so it may be true while
  // attendees is empty.
  out.with_others = e.has_attendees;
  out.attendees = attendees_of(e.participants);
  return out;
}

velk::Result<std::vector<CalendarEvent>> events(velk::Clock& clock, double from, double to) {
  // Written as !(from < to) so that an empty span is refused along with a reversed one.
  if (!std::isfinite(from) || !std::isfinite(to) || to - from > kLongestSpanMs || !(from < to))
    return velk::Err{"A calendar range is up to a month."};
  auto opened = store(clock);
  if (!opened.ok()) return velk::Err{opened.error()};
  const auto found = es::events_between(*opened.value(), from / 1000, to / 1000);
  // Sorted by the start each would read with, and only the first 40 read:
  // the same answer as reading them all first.
  std::vector<std::pair<double, size_t>> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) order.emplace_back(found[i].start * 1000, i);
  // strong_order is a total order over doubles, which the sort needs even if a start were not a
  // number. Events with equal starts keep the store's order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
  std::vector<CalendarEvent> out;
  for (size_t i = 0; i < order.size() && out.size() < kMostEvents; ++i) out.push_back(event_of(found[order[i].second]));
  return out;
}

}  // namespace calendar
