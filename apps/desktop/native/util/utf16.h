#pragma once
// UTF-16 code units, as the Mac's text APIs count them.
#include <string>
#include <string_view>

namespace velk::utf16 {

// The text's UTF-16 code units; invalid UTF-8 bytes become U+FFFD first.
std::u16string from_utf8(std::string_view utf8);

// The code units as UTF-8; an unpaired surrogate becomes U+FFFD (one unit
// for one unit, so positions keep their meaning).
std::string to_utf8(std::u16string_view units);

// Appends one code point, encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace velk::utf16
