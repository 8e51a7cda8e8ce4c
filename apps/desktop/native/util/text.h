#pragma once
#include <string>
#include <string_view>

namespace velk::text {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes byte by byte; a "%" not followed by two hex digits stays
// as it is. The result is made valid UTF-8 with utf8_lossy.
std::string percent_decode(std::string_view s);

}  // namespace velk::text
