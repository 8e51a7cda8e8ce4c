/*
 * Checks case mapping beyond ASCII, including letters whose mapping is longer than one character.
 */
#include <gtest/gtest.h>

#include "util/lower_case.h"

namespace {

TEST(LowerCase, FullUnicodeMapping) {
  EXPECT_EQ(velk::text::lower_case("SAFARI"), "safari");
  EXPECT_EQ(velk::text::lower_case("\u00c9CRAN \u0394"), "\u00e9cran \u03b4");
  EXPECT_EQ(velk::text::lower_case("\u0130"), "i\u0307");  // grows
  // A lone 0xff byte is not valid UTF-8 and comes back as the replacement character U+FFFD.
  EXPECT_EQ(velk::text::lower_case("A\xff"), "a\ufffd");
  EXPECT_EQ(velk::text::lower_case(""), "");
}

}  // namespace

namespace {

TEST(UpperCase, FullUnicodeMapping) {
  EXPECT_EQ(velk::text::upper_case("p"), "P");
  EXPECT_EQ(velk::text::upper_case("\u00df"), "SS");
  EXPECT_EQ(velk::text::upper_case("\u00e9"), "\u00c9");
}

}  // namespace
