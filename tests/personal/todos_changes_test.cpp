#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "personal/todos.h"
#include "store_support.h"
#include "support.h"

namespace {

using store_support::kT0;
using store_support::occurrence;
using store_support::ScopedZone;
using store_support::es::Access;
using store_support::es::Entity;
using store_support::es::Reply;
using testing_support::repeat;
using tk::Json;
namespace es = store_support::es;
namespace pes = platform::event_store;
using Components = platform::local_calendar::Components;

// 2024-03-01 10:30:45.250 UTC.
constexpr double kDue = 1709289045250.0;
// The first and last dues that can be made into dates.
constexpr double kEarliestDue = -1'096'162'243'200'000.0;  // -32766-01-01 00:00 UTC
constexpr double kLatestDue = 971'859'427'200'000.0;       // 32767-01-01 00:00 UTC

Json new_todo(const std::string& title, Json due = nullptr, bool all_day = false) {
  return Json{{"title", title}, {"due", due}, {"allDay", all_day}};
}

std::string text_of(const std::optional<Components>& c) {
  if (!c) return "none";
  auto part = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return part(c->year) + "/" + part(c->month) + "/" + part(c->day) + " " + part(c->hour) + ":" + part(c->minute);
}

class TodoChanges : public store_support::StoreScene {
 protected:
  void SetUp() override {
    StoreScene::SetUp();
    es::set_access(Entity::reminders, Access::full);
    inbox = es::add_list("Inbox");
    work = es::add_list("Work");
    es::set_default_list(inbox);
  }
  pes::Reminder only() {
    const auto all = es::reminders();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? pes::Reminder{} : all[0];
  }
  uint64_t inbox = 0, work = 0;
  ScopedZone zone{"UTC"};
};

TEST_F(TodoChanges, AddingStoresTrimmedTextsOnTheDefaultOrNamedList) {
  auto payload = new_todo("  Buy milk \u00A0");
  payload["notes"] = "\n " + repeat("long notes ", 1000) + "\u3000";
  EXPECT_EQ(answer("mac_add_todo", payload), "Added to Inbox.");
  auto r = only();
  EXPECT_EQ(r.title, "Buy milk");
  EXPECT_EQ(r.notes, repeat("long notes ", 999) + "long notes");
  ASSERT_TRUE(r.list);
  EXPECT_EQ(r.list->handle, inbox);
  EXPECT_FALSE(r.due);
  EXPECT_TRUE(r.alarms.empty());

  es::reset();
  es::set_access(Entity::reminders, Access::full);
  es::add_list("Homework");
  const auto w = es::add_list("Work");
  payload = new_todo("Report");
  payload["list"] = " WORK ";
  payload["notes"] = " \u00A0 ";
  EXPECT_EQ(answer("mac_add_todo", payload), "Added to Work.");
  r = only();
  EXPECT_EQ(r.list->handle, w);
  EXPECT_FALSE(r.notes);
}

TEST_F(TodoChanges, ChoosingTheList) {
  struct Case {
    const char* name;
    Json list;
    bool has_default;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"absent list, default", nullptr, true, "Added to Inbox."},
      {"blank list, default", " \u3000", true, "Added to Inbox."},
      {"no default", nullptr, false, "There is no list to add reminders to."},
      {"named without default", "work", false, "Added to Work."},
      {"unknown name", " Garden ", true, "There is no list called Garden. Their lists: Inbox, Work."},
  };
  for (const auto& c : cases) {
    es::set_default_list(c.has_default ? std::optional(inbox) : std::nullopt);
    auto payload = new_todo("T");
    payload["list"] = c.list;
    auto a = call("mac_add_todo", payload);
    EXPECT_EQ(a.ok() ? a.value().json.get<std::string>() : a.error(), c.answer) << c.name;
  }
  es::drop_list_after_walks(work, 1);
  auto payload = new_todo("T");
  payload["list"] = "Work";
  EXPECT_EQ(error("mac_add_todo", payload), "That list is gone.");
  EXPECT_EQ(es::reminders().size(), 3u);
}

TEST_F(TodoChanges, TitleAndDueAreCheckedBeforeAccess) {
  es::set_access(Entity::reminders, Access::denied);
  const std::string combining300 = repeat("e\u0301", 150);
  struct Case {
    const char* name;
    Json payload;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"300 emoji", new_todo(repeat("\U0001F600", 300)), "reminders"},
      {"301 emoji", new_todo(repeat("\U0001F600", 301)), "A reminder needs a short title."},
      {"300 with combining marks", new_todo(" " + combining300 + " "), "reminders"},
      {"301 with combining marks", new_todo(combining300 + "e"), "A reminder needs a short title."},
      {"blank", new_todo("\u00A0\u3000 "), "A reminder needs a short title."},
      {"blank title and bad due", new_todo(" ", 1e308), "A reminder needs a short title."},
      {"the largest due", new_todo("T", 1e308), "That due date is not a date."},
      {"the smallest due", new_todo("T", -1e308), "That due date is not a date."},
      {"beyond the dates", new_todo("T", 8.64e17), "That due date is not a date."},
      {"the earliest date", new_todo("T", kEarliestDue), "reminders"},
      {"before the earliest date", new_todo("T", kEarliestDue - 0.5), "That due date is not a date."},
      {"before the latest date", new_todo("T", kLatestDue - 1), "reminders"},
      {"the latest date", new_todo("T", kLatestDue), "That due date is not a date."},
      {"negative zero", new_todo("T", -0.0), "reminders"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("mac_add_todo", c.payload), c.answer) << c.name;
  const std::vector<std::pair<double, const char*>> moves = {
      {1e308, "That due date is not a date."}, {kLatestDue, "That due date is not a date."}, {kDue, "reminders"}};
  for (auto [due, sentence] : moves)
    EXPECT_EQ(error("mac_move_todo", Json{{"id", "x"}, {"due", due}, {"allDay", false}}), sentence) << due;
  EXPECT_EQ(error("mac_complete_todo", Json{{"id", ""}}), "reminders");
  EXPECT_EQ(es::prompts(Entity::reminders), 0);
}

TEST_F(TodoChanges, DuesBecomeLocalComponentsAndTheAlarmKeepsTheMoment) {
  struct Case {
    const char* name;
    const char* zone;
    Json due;
    bool all_day;
    std::string components;
    std::vector<double> alarms;  // seconds
  };
  const std::vector<Case> cases = {
      {"timed, seconds dropped", "UTC", kDue, false, "2024/3/1 10:30", {kDue / 1000}},
      {"all day", "UTC", kDue, true, "2024/3/1 -:-", {}},
      {"no due, all day", "UTC", nullptr, true, "none", {}},
      {"no due, timed", "UTC", nullptr, false, "none", {}},
      {"timed in Kolkata", "Asia/Kolkata", kDue, false, "2024/3/1 16:0", {kDue / 1000}},
      // Past the changes Nuuk's zone file lists, its rule moves the clocks at
      // -1:00: summer time there is an hour ahead of standard.
      {"summer in Nuuk after 2037", "America/Nuuk", 2225966400000.0, false, "2040/7/15 11:0", {2225966400.0}},
      {"the day before in Los Angeles", "America/Los_Angeles", 1709251200000.0, true, "2024/2/29 -:-", {}},
      {"a fraction before 1970", "UTC", -0.5, false, "1969/12/31 23:59", {-0.0005}},
      {"the earliest date", "UTC", kEarliestDue, true, "-32766/1/1 -:-", {}},
      {"before the latest date west of UTC",
       "America/New_York",
       kLatestDue - 1,
       false,
       "32766/12/31 18:59",
       {(kLatestDue - 1) / 1000}},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::reminders, Access::full);
    es::set_default_list(es::add_list("Inbox"));
    ScopedZone pinned(c.zone);
    EXPECT_EQ(answer("mac_add_todo", new_todo("T", c.due, c.all_day)), "Added to Inbox.") << c.name;
    const auto r = only();
    EXPECT_EQ(text_of(r.due), c.components) << c.name;
    std::vector<double> alarms;
    for (const auto& a : r.alarms) {
      EXPECT_FALSE(a.relative) << c.name;
      alarms.push_back(a.absolute.value_or(-1));
    }
    EXPECT_EQ(alarms, c.alarms) << c.name;
  }
}

TEST_F(TodoChanges, AnAddedReminderReadsBackDueAtTheMinute) {
  ScopedZone pinned("Europe/Berlin");
  EXPECT_EQ(answer("mac_add_todo", new_todo("Call", kDue, false)), "Added to Inbox.");
  EXPECT_EQ(answer("mac_add_todo", new_todo("Day", kDue, true)), "Added to Inbox.");
  const auto items = answer("mac_todos")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "Day");
  EXPECT_EQ(items[0]["due"], 1709247600000.0);  // local midnight
  EXPECT_EQ(items[0]["dueHasTime"], false);
  EXPECT_EQ(items[1]["due"], 1709289000000.0);  // 11:30 local, 10:30 UTC
  EXPECT_EQ(items[1]["dueHasTime"], true);
}

TEST_F(TodoChanges, OnlyPlainLinksAreKept) {
  struct Case {
    const char* url;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"  http://example.com \n", "http://example.com"},
      {"file:///Users/me/notes.txt", "file:///Users/me/notes.txt"},
      {"HTTPS://EXAMPLE.COM", std::nullopt},
      {"Https://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"http:example.com", std::nullopt},
      {"https:/example.com", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:ana@example.com", std::nullopt},
      {"", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::reminders, Access::full);
    es::set_default_list(es::add_list("Inbox"));
    auto payload = new_todo("T");
    payload["url"] = c.url;
    EXPECT_EQ(answer("mac_add_todo", payload), "Added to Inbox.") << c.url;
    EXPECT_EQ(only().url, c.kept) << c.url;
  }
}

TEST_F(TodoChanges, TheStoresErrorsPassUnchanged) {
  auto r = pes::Reminder{};
  r.title = "Milk";
  const auto id = es::add_reminder(r, inbox);
  for (const std::string description : {"The reminder could not be saved.", ""}) {
    es::fail_saves(description);
    EXPECT_EQ(error("mac_add_todo", new_todo("T")), description);
    EXPECT_EQ(error("mac_move_todo", Json{{"id", id}, {"due", kDue}, {"allDay", true}}), description);
    EXPECT_EQ(error("mac_complete_todo", Json{{"id", id}}), description);
  }
  EXPECT_EQ(text_of(only().due), "none");
  EXPECT_FALSE(only().completed);
}

TEST_F(TodoChanges, LookUpIsByTheExactIdAndRefusesEvents) {
  pes::Reminder r;
  r.title = " Milk ";
  const auto id = es::add_reminder(r, inbox);
  es::add_event(occurrence("ev-1", "Standup", kT0, kT0 + 1), es::add_calendar("Work"));
  struct Case {
    std::string id;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {" " + id, "That reminder is not there any more."},
      {id + " ", "That reminder is not there any more."},
      {"", "That reminder is not there any more."},
      {"ev-1", "That is not a reminder."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("mac_complete_todo", Json{{"id", c.id}}), c.answer) << c.id;
    EXPECT_EQ(error("mac_move_todo", Json{{"id", c.id}, {"due", kDue}, {"allDay", false}}), c.answer) << c.id;
  }
  EXPECT_EQ(answer("mac_move_todo", Json{{"id", id}, {"due", kDue}, {"allDay", true}}), "Moved  Milk .");
  EXPECT_EQ(answer("mac_complete_todo", Json{{"id", id}}), "Ticked off  Milk .");
  EXPECT_TRUE(only().completed);
  // Ticking it off again answers the same; moving it now changes nothing.
  EXPECT_EQ(answer("mac_complete_todo", Json{{"id", id}}), "Ticked off  Milk .");
  EXPECT_EQ(error("mac_move_todo", Json{{"id", id}, {"due", kDue + 86'400'000}, {"allDay", false}}),
            " Milk  is already done.");
  EXPECT_EQ(text_of(only().due), "2024/3/1 -:-");
  EXPECT_TRUE(only().alarms.empty());
}

TEST_F(TodoChanges, MovingReplacesEveryAlarm) {
  pes::Reminder r;
  r.title = std::nullopt;
  r.due = Components{2024, 1, 1, 9, 0};
  r.alarms = {{1704099600.0, std::nullopt}, {std::nullopt, -900.0}, {1704099000.0, std::nullopt}};
  const auto id = es::add_reminder(r, inbox);
  EXPECT_EQ(answer("mac_move_todo", Json{{"id", id}, {"due", kDue}, {"allDay", false}}), "Moved .");
  auto moved = only();
  EXPECT_EQ(text_of(moved.due), "2024/3/1 10:30");
  ASSERT_EQ(moved.alarms.size(), 1u);
  EXPECT_EQ(moved.alarms[0], (pes::Alarm{kDue / 1000, std::nullopt}));
  EXPECT_EQ(answer("mac_move_todo", Json{{"id", id}, {"due", kDue}, {"allDay", true}}), "Moved .");
  EXPECT_TRUE(only().alarms.empty());
  EXPECT_EQ(text_of(only().due), "2024/3/1 -:-");
}

TEST_F(TodoChanges, AChangeAsksForAccessAndGivesUpAfterNinetySeconds) {
  es::set_access(Entity::reminders, Access::not_determined);
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_add_todo", new_todo("T"));
  ASSERT_TRUE(clock->await_waits(begun + 1));
  clock->advance(calendar::kAccessWait);
  auto a = finish("mac_add_todo", std::move(pending));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "reminders");
  EXPECT_EQ(es::answer_held(true), 1);
  EXPECT_TRUE(es::reminders().empty());
  es::set_reply(Entity::reminders, Reply::deny);
  EXPECT_EQ(answer("mac_add_todo", new_todo("T")), "Added to Inbox.");
  EXPECT_EQ(es::prompts(Entity::reminders), 1);
}

}  // namespace
