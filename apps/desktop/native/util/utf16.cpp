/*
 * Converts between UTF-8 and UTF-16 without ever failing: malformed input turns into U+FFFD.
 * from_utf8 repairs its input with utf8_lossy before decoding, and to_utf8 joins surrogate pairs
 * and writes each scalar value through append_utf8.
 */
#include "util/utf16.h"

#include "util/text.h"

namespace velk::utf16 {

// Does not check its argument: a surrogate would be encoded like any other value, so to_utf8
// replaces lone ones first. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u16string from_utf8(std::string_view utf8) {
  // Once the text is valid, the lead byte alone tells the length, and the continuation bytes can
  // be read without bounds checks.
  const std::string valid = velk::text::utf8_lossy(utf8);
  std::u16string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    char32_t c;
    size_t len;
    if (b0 < 0x80) {
      c = b0, len = 1;
    } else if (b0 < 0xE0) {
      c = b0 & 0x1F, len = 2;
    } else if (b0 < 0xF0) {
      c = b0 & 0x0F, len = 3;
    } else {
      c = b0 & 0x07, len = 4;
    }
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      // The low surrogate was used up with the high one; without this step it would be read again
      // as a lone one.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace velk::utf16
