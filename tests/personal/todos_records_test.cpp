#include <gtest/gtest.h>

#include "personal/todos_records.h"

namespace {

TEST(TodosRecords, TodoWritesEveryKeyInOrderWithNullsForWhatIsAbsent) {
  const todos::Todo bare{"x-1", "", std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_EQ(tk::to_text(tk::Json(bare)),
            R"({"id":"x-1","title":"","list":null,"due":null,"dueHasTime":false,"notes":null})");

  const todos::Todo full{"x-2", "Call \u00C9mile", "Work", 1700000000123.5, true, "two\nlines"};
  EXPECT_EQ(tk::to_text(tk::Json(full)),
            "{\"id\":\"x-2\",\"title\":\"Call \u00C9mile\",\"list\":\"Work\",\"due\":1700000000123.5,"
            "\"dueHasTime\":true,\"notes\":\"two\\nlines\"}");
}

TEST(TodosRecords, DueKeepsFractionsAndSign) {
  for (const double due : {0.25, -0.0, -86400000.0, 8.64e15}) {
    const todos::Todo t{"", "", std::nullopt, due, false, std::nullopt};
    const auto j = tk::Json(t);
    ASSERT_TRUE(j["due"].is_number_float()) << due;
    EXPECT_EQ(j["due"].get<double>(), due);
  }
}

TEST(TodosRecords, TodosKeepsListsAsGivenAndItemsInOrder) {
  const todos::Todos answer{
      {"Work", "Work", "Home"},
      {{"b", "B", "Home", std::nullopt, false, std::nullopt}, {"a", "A", std::nullopt, 5.0, true, "n"}}};
  const auto j = tk::Json(answer);
  EXPECT_EQ(tk::to_text(j["lists"]), R"(["Work","Work","Home"])");
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["id"], "b");
  EXPECT_EQ(j["items"][1]["due"], 5.0);
  EXPECT_EQ(j.begin().key(), "lists");

  EXPECT_EQ(tk::to_text(tk::Json(todos::Todos{})), R"({"lists":[],"items":[]})");
}

TEST(TodosRecords, InvalidTextIsReplacedWhenWritten) {
  const todos::Todo t{"id",
                      "a\xff"
                      "b",
                      std::nullopt,
                      std::nullopt,
                      false,
                      std::nullopt};
  EXPECT_EQ(tk::to_text(tk::Json(t)["title"]), "\"a\uFFFDb\"");
}

}  // namespace
