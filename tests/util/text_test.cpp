#include <gtest/gtest.h>

#include "util/text.h"

using velk::text::percent_decode;
using velk::text::utf8_lossy;

TEST(Text, Utf8LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                // cut sequence at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // one replacement for a cut 3-byte prefix
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is never valid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte emoji kept
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, PercentDecodeKeepsBrokenEscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("/notch%2Ehtml"), "/notch.html");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}

TEST(Text, ScalarAtDecodesOneScalarOrOneBadByte) {
  struct Case {
    const char* name;
    std::string text;
    char32_t value;
    size_t length;
  };
  const Case cases[] = {
      {"ascii", "a\xC3\xA9", U'a', 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes", "\xC3\xA9x", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"lead past F4", "\xF5\x80\x80\x80", 0xFFFD, 1},
      {"overlong two", "\xC0\xAF", 0xFFFD, 1},
      {"overlong C1", "\xC1\xBF", 0xFFFD, 1},
      {"overlong three", "\xE0\x80\xAF", 0xFFFD, 1},
      {"overlong four", "\xF0\x80\x80\xAF", 0xFFFD, 1},
      {"high surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"low surrogate", "\xED\xBF\xBF", 0xFFFD, 1},
      {"below surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"continuation alone", "\x80x", 0xFFFD, 1},
      {"cut two", "\xC3", 0xFFFD, 1},
      {"cut three", "\xE2\x82", 0xFFFD, 1},
      {"cut four", "\xF0\x9F\x98", 0xFFFD, 1},
      {"interrupted", "\xE2\x82x", 0xFFFD, 1},
      {"FF", "\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const auto got = velk::text::scalar_at(c.text, 0);
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.length, c.length) << c.name;
  }
  // In the middle of a text, and stepping visits every byte once.
  const std::string mixed = "a\xF0\x9F\x98\x80\xED\xA0\x80\xC3\xA9";
  EXPECT_EQ(velk::text::scalar_at(mixed, 1).value, 0x1F600u);
  std::u32string walked;
  for (size_t i = 0; i < mixed.size();) {
    const auto [c, n] = velk::text::scalar_at(mixed, i);
    walked.push_back(c);
    i += n;
  }
  EXPECT_EQ(walked, U"a\U0001F600\uFFFD\uFFFD\uFFFD\u00E9");
  EXPECT_EQ(velk::text::scalar_count(mixed), walked.size());
}
