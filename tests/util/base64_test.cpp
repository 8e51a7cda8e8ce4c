/*
 * Encodes short strings of each length modulo three, so that no, one and two padding signs all
 * occur, and bytes that are not text.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) EXPECT_EQ(velk::base64(c.in), c.out);
}

}  // namespace
