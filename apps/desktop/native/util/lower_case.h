#pragma once
#include <string>
#include <string_view>

namespace velk::text {

// The text in Unicode lower case (full case mapping, no locale); invalid
// UTF-8 is replaced by U+FFFD first.
std::string lower_case(std::string_view s);
// The same in Unicode upper case ("ß" gives "SS").
std::string upper_case(std::string_view s);

}  // namespace velk::text
