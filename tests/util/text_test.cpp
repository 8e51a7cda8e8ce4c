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
