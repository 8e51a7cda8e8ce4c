/*
 * Checks the helpers that cut text at a separator, drop line ends from its end and read decimal
 * numbers. The number cases form one table, and each text goes to both the unsigned and the signed
 * reader, since it may be a number for one and nothing for the other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/script_answer.h"

namespace osa = actions::applescript;

TEST(ScriptAnswer, SplitKeepsTheRestInTheLastPiece) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(osa::split_at("", ','), V{""});
  EXPECT_EQ(osa::split_at("a,,b,", ','), (V{"a", "", "b", ""}));
  // The third argument limits the pieces, not the cuts: 2 makes one cut, 1 makes none, and 5 on
  // two fields adds no empty pieces.
  EXPECT_EQ(osa::split_at("a,b,c,d", ',', 2), (V{"a", "b,c,d"}));
  EXPECT_EQ(osa::split_at("a,b", ',', 5), (V{"a", "b"}));
  EXPECT_EQ(osa::split_at("a,b", ',', 1), V{"a,b"});
  EXPECT_EQ(osa::without_line_ends("a\r\n\n\r"), "a");
  EXPECT_EQ(osa::without_line_ends("a\n b\n"), "a\n b");
  EXPECT_EQ(osa::without_line_ends("\n\r"), "");
}

TEST(ScriptAnswer, DecimalNumbers) {
  struct Case {
    std::string text;
    std::optional<uint64_t> unsigned_value;
    std::optional<int64_t> signed_value;
  };
  // The ends of both ranges stand beside their first value outside: INT64_MAX plus one is still
  // unsigned, UINT64_MAX plus one is neither. A minus sign rules out the unsigned reader.
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"+3", 3, 3},
      {"-3", std::nullopt, -3},
      {"007", 7, 7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\u0661", std::nullopt, std::nullopt},  // digits are ASCII only
      {"9223372036854775807", 9223372036854775807u, INT64_MAX},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osa::read_unsigned(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(osa::read_signed(c.text), c.signed_value) << c.text;
  }
}
