#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "personal/todos.h"
#include "store_support.h"
#include "support.h"

namespace {

using store_support::kDay;
using store_support::kT0;
using store_support::ScopedZone;
using store_support::es::Access;
using store_support::es::Entity;
using store_support::es::Fetch;
using store_support::es::Reply;
using testing_support::repeat;
using tk::Json;
namespace es = store_support::es;
namespace pes = platform::event_store;
using Components = platform::local_calendar::Components;

pes::Reminder reminder(std::optional<std::string> title, std::optional<Components> due = std::nullopt) {
  pes::Reminder r;
  r.title = std::move(title);
  r.due = due;
  return r;
}

class Todos : public store_support::StoreScene {
 protected:
  void SetUp() override {
    StoreScene::SetUp();
    es::set_access(Entity::reminders, Access::full);
  }
  Json todos(Json list = nullptr) { return answer("mac_todos", Json{{"list", list}}); }
  std::string todos_error(Json list) { return error("mac_todos", Json{{"list", list}}); }
  ScopedZone zone{"UTC"};
};

TEST_F(Todos, AccessByStatusWithThePromptCount) {
  struct Case {
    const char* name;
    Access access;
    Reply reply;
    const char* answer;  // nullptr: the to-dos
    const char* word;
    int prompts;
  };
  const std::vector<Case> cases = {
      {"full", Access::full, Reply::deny, nullptr, "full", 0},
      {"restricted", Access::restricted, Reply::grant, "reminders", "no", 0},
      {"denied", Access::denied, Reply::grant, "reminders", "no", 0},
      {"write-only", Access::write_only, Reply::grant, "reminders", "no", 0},
      {"asked and granted", Access::not_determined, Reply::grant, nullptr, "full", 1},
      {"asked and refused", Access::not_determined, Reply::deny, "reminders", "no", 1},
  };
  for (const auto& c : cases) {
    for (const char* command : {"mac_todos", "mac_todos_done", "mac_request_todos"}) {
      es::set_access(Entity::reminders, c.access);
      es::set_reply(Entity::reminders, c.reply);
      const int before = es::prompts(Entity::reminders);
      auto a = call(command, Json{{"from", 0}, {"to", 1}});
      if (std::string(command) == "mac_request_todos") {
        ASSERT_TRUE(a.ok()) << c.name;
        EXPECT_EQ(a.value().json, c.word) << c.name;
      } else if (c.answer) {
        ASSERT_FALSE(a.ok()) << c.name << " " << command;
        EXPECT_EQ(a.error(), c.answer) << c.name << " " << command;
      } else {
        EXPECT_TRUE(a.ok()) << c.name << " " << command << ": " << a.error();
      }
      EXPECT_EQ(es::prompts(Entity::reminders) - before, c.prompts) << c.name << " " << command;
      EXPECT_EQ(answer("mac_todos_access"), c.word) << c.name << " " << command;
    }
  }
  EXPECT_EQ(es::prompts(Entity::events), 0);
}

TEST_F(Todos, AnUnansweredPromptReadsAskAndALateGrantIsHarmless) {
  es::set_access(Entity::reminders, Access::not_determined);
  for (const char* command : {"mac_request_todos", "mac_todos"}) {
    const auto begun = clock->waits_begun();
    auto pending = start_call(command);
    ASSERT_TRUE(clock->await_waits(begun + 1));
    clock->advance(calendar::kAccessWait);
    auto a = finish(command, std::move(pending));
    if (std::string(command) == "mac_request_todos") {
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.value().json, "ask");
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), "reminders");
    }
  }
  EXPECT_EQ(es::prompts(Entity::reminders), 2);
  EXPECT_EQ(es::answer_held(true), 2);
  EXPECT_EQ(answer("mac_todos_access"), "full");
  EXPECT_EQ(todos()["items"], Json::array());
  EXPECT_EQ(es::prompts(Entity::reminders), 2);
}

TEST_F(Todos, AFetchWithoutAnswerGivesUpAfterTenSecondsAndALateOneIsDropped) {
  es::add_reminder(reminder("Milk"), es::add_list("Home"));
  es::set_fetch(Fetch::hold);
  const auto begun = clock->waits_begun();
  auto pending = start_call("mac_todos");
  ASSERT_TRUE(clock->await_waits(begun + 1));
  clock->advance(todos::kFetchWait - std::chrono::milliseconds(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto a = finish("mac_todos", std::move(pending));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Reminders did not answer.");
  EXPECT_EQ(es::answer_held_fetches(), 1);

  es::set_fetch(Fetch::missing);
  EXPECT_EQ(tk::to_text(todos()), R"({"lists":["Home"],"items":[]})");
  es::set_fetch(Fetch::answer);
  EXPECT_EQ(todos()["items"].size(), 1u);
}

TEST_F(Todos, ListNamesPickOneListOrNameThemAll) {
  struct Case {
    const char* name;
    std::vector<std::string> lists;
    Json wanted;
    std::string answer;  // the titles of the items' lists, or the error
  };
  const std::vector<Case> cases = {
      {"absent", {"Work", "Homework"}, nullptr, "Work,Homework"},
      {"empty", {"Work", "Homework"}, "", "Work,Homework"},
      {"blank", {"Work", "Homework"}, " \u00A0\u3000", "Work,Homework"},
      {"exact in any case", {"Work", "Homework"}, " WORK ", "Work"},
      {"exact beats containment first", {"Homework", "Work"}, "work", "Work"},
      {"contained in both", {"Work", "Homework"}, " wor ", "There is no list called wor. Their lists: Work, Homework."},
      {"own case in the error",
       {"Work", "Homework"},
       "WoR",
       "There is no list called WoR. Their lists: Work, Homework."},
      {"contained once", {"Work", "Shopping"}, "shop", "Shopping"},
      {"two of one name: the first", {"Work", "Work"}, "work", "Work#0"},
      {"two of one name by containment",
       {"Work", "Work"},
       "wor",
       "There is no list called wor. Their lists: Work, Work."},
      {"no match", {"Work"}, "garden", "There is no list called garden. Their lists: Work."},
      {"no lists", {}, "x", "There is no list called x. Their lists: ."},
      {"dotted capital I", {"\u0130zmir", "Inbox"}, "\u0130ZMIR", "\u0130zmir"},
      {"dotted capital I against a plain i",
       {"\u0130zmir"},
       "izmir",
       "There is no list called izmir. Their lists: \u0130zmir."},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::reminders, Access::full);
    for (size_t i = 0; i < c.lists.size(); ++i) {
      auto r = reminder("item");
      r.notes = c.lists[i] + "#" + std::to_string(i);
      es::add_reminder(r, es::add_list(c.lists[i]));
    }
    auto a = call("mac_todos", Json{{"list", c.wanted}});
    if (!a.ok()) {
      EXPECT_EQ(a.error(), c.answer) << c.name;
      continue;
    }
    EXPECT_EQ(a.value().json["lists"], Json(c.lists)) << c.name;
    std::string got;
    for (const auto& item : a.value().json["items"]) {
      const std::string list = item["list"];
      const std::string notes = item["notes"];
      got += (got.empty() ? "" : ",") + (c.answer.find('#') != std::string::npos ? notes : list);
    }
    EXPECT_EQ(got, c.answer) << c.name;
  }
}

TEST_F(Todos, AListGoneBetweenThePickAndTheLookUp) {
  es::add_list("Home");
  const auto work = es::add_list("Work");
  // The command walks the lists for their names, for the pick, and to look
  // the pick up.
  es::drop_list_after_walks(work, 2);
  EXPECT_EQ(todos_error("work"), "That list is gone.");
}

TEST_F(Todos, SixtyOpenOnesSoonestFirstUndatedLastStable) {
  const auto home = es::add_list("Home");
  for (int i = 0; i < 30; ++i) es::add_reminder(reminder("undated " + std::to_string(i)), home);
  for (int i = 30; i > 0; --i)
    es::add_reminder(reminder("dated " + std::to_string(i), Components{2024, 1, i, std::nullopt, std::nullopt}), home);
  es::add_reminder(reminder("dated 1 again", Components{2024, 1, 1, std::nullopt, std::nullopt}), home);
  auto done = reminder("done", Components{2020, 1, 1, std::nullopt, std::nullopt});
  done.completed = true;
  es::add_reminder(done, home);
  const auto items = todos()["items"];
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items[0]["title"], "dated 1");
  EXPECT_EQ(items[1]["title"], "dated 1 again");
  EXPECT_EQ(items[30]["title"], "dated 30");
  EXPECT_EQ(items[31]["title"], "undated 0");
  EXPECT_EQ(items[59]["title"], "undated 28");
}

TEST_F(Todos, TitlesAndNotesAreClipped) {
  struct Case {
    const char* name;
    std::optional<std::string> title, notes;
    Json want_title, want_notes;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, "", nullptr},
      {"blank", " \u00A0", "\u3000\n", "", nullptr},
      {"trimmed", "  Milk ", " two\nlines ", "Milk", "two\nlines"},
      {"300 emoji", repeat("\U0001F600", 300), repeat("e\u0301", 150), repeat("\U0001F600", 300),
       repeat("e\u0301", 150)},
      {"400 characters", repeat("a", 400), repeat("\U0001F600", 301), repeat("a", 300) + "\u2026",
       repeat("\U0001F600", 300) + "\u2026"},
      {"invalid UTF-8", "m\xff", "\xc3", "m\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::reminders, Access::full);
    auto r = reminder(c.title);
    r.notes = c.notes;
    es::add_reminder(r, std::nullopt);
    const auto items = todos()["items"];
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0]["title"], c.want_title) << c.name;
    EXPECT_EQ(items[0]["notes"], c.want_notes) << c.name;
    EXPECT_EQ(items[0]["list"], nullptr) << c.name;
  }
}

TEST_F(Todos, DuesReadInThePinnedZone) {
  struct Case {
    const char* name;
    const char* zone;
    Components due;
    Json want;  // milliseconds, or null
    bool has_time;
  };
  const std::vector<Case> cases = {
      {"a day in UTC", "UTC", {2024, 3, 1, std::nullopt, std::nullopt}, 1709251200000.0, false},
      {"a time in UTC", "UTC", {2024, 3, 1, 10, 30}, 1709289000000.0, true},
      {"a day in Kolkata", "Asia/Kolkata", {2024, 3, 1, std::nullopt, std::nullopt}, 1709231400000.0, false},
      {"a skipped midnight moves on by the gap",
       "America/Sao_Paulo",
       {2018, 11, 4, std::nullopt, std::nullopt},
       1541300400000.0,
       false},
      {"a repeated hour gives the earlier moment", "Europe/Berlin", {2024, 10, 27, 2, 30}, 1729989000000.0, true},
      {"summer time after 2037 by the zone's rule", "Europe/Berlin", {2040, 7, 1, 12, 0}, 2224749600000.0, true},
      {"winter time after 2037", "Europe/Berlin", {2040, 1, 1, 12, 0}, 2209028400000.0, true},
      {"no day", "UTC", {2024, 3, std::nullopt, 9, 0}, nullptr, true},
      {"no year", "UTC", {std::nullopt, 3, 1, std::nullopt, std::nullopt}, nullptr, false},
      {"no real date", "UTC", {2023, 2, 29, std::nullopt, std::nullopt}, nullptr, false},
      {"beyond the library's years", "UTC", {40000, 1, 1, std::nullopt, std::nullopt}, nullptr, false},
  };
  for (const auto& c : cases) {
    es::reset();
    es::set_access(Entity::reminders, Access::full);
    ScopedZone pinned(c.zone);
    es::add_reminder(reminder("T", c.due), std::nullopt);
    const auto items = todos()["items"];
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0]["due"], c.want) << c.name;
    EXPECT_EQ(items[0]["dueHasTime"], c.has_time) << c.name;
  }
  es::add_reminder(reminder("undated"), std::nullopt);
  const auto items = todos()["items"];
  EXPECT_EQ(items[1]["due"], nullptr);
  EXPECT_EQ(items[1]["dueHasTime"], false);
}

TEST_F(Todos, DoneChecksItsSpanBeforeTheStoreAndAnswersSixtyUnsorted) {
  es::set_access(Entity::reminders, Access::denied);
  const std::vector<std::pair<double, double>> bad = {{kT0, kT0}, {kT0 + 1, kT0}, {0.0, -0.0}};
  for (auto [from, to] : bad)
    EXPECT_EQ(error("mac_todos_done", Json{{"from", from}, {"to", to}}), "That is not a span of time.") << from;
  EXPECT_EQ(error("mac_todos_done", Json{{"from", -1e308}, {"to", 1e308}}), "reminders");
  EXPECT_EQ(es::prompts(Entity::reminders), 0);

  es::set_access(Entity::reminders, Access::full);
  const auto home = es::add_list("Home");
  for (int i = 0; i < 70; ++i) {
    auto r = reminder("done " + std::to_string(i), Components{2024, 1, 70 - i > 28 ? 28 : 70 - i, 9, 0});
    r.completed = true;
    r.completion_date = (kT0 - i * 1000.0) / 1000;
    es::add_reminder(r, home);
  }
  auto outside = reminder("long ago");
  outside.completed = true;
  outside.completion_date = 0;
  es::add_reminder(outside, home);
  es::add_reminder(reminder("open"), home);
  const auto got = answer("mac_todos_done", Json{{"from", kT0 - kDay}, {"to", kT0}});
  ASSERT_EQ(got.size(), 60u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["title"], "done " + std::to_string(i));
  EXPECT_EQ(answer("mac_todos_done", Json{{"from", -1e308}, {"to", 1e308}}).size(), 60u);
}

}  // namespace
