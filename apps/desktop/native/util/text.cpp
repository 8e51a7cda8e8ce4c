/*
 * Checks, repairs, steps through and trims UTF-8 text held as raw bytes. One validator,
 * valid_sequence, decides what counts as a well-formed sequence, and decoding, replacement and the
 * cut at the end of a text build on it. Functions that return a string_view give a part of the
 * caller's own bytes, so that text must outlive the result. Nothing here keeps state between
 * calls.
 */
#include "util/text.h"

namespace velk::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `bad` set to
// the length of the maximal invalid prefix that must be replaced.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len = 0;
  // The second byte's range is narrowed for four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates and F4 values past U+10FFFF. E0 80 fails because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF end up here, with `bad` still 1.
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The k bytes before this one were a good prefix, so they are replaced together, and the
      // byte that failed is looked at again as a possible start. F0 90 80 followed by 'a' gives
      // bad = 3.
      bad = k;
      return 0;
    }
  }
  return len;
}

// Where the scalar value that ends at s.size() begins.
size_t last_start(std::string_view s) {
  const size_t end = s.size();
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    const auto c = static_cast<unsigned char>(s[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t bad = 0;
    if (valid_sequence(s, end - back, bad) == back) return end - back;
    break;
  }
  // The text ends in a byte that completes no valid sequence, so that byte stands alone. The text
  // must not be empty, or this would wrap around.
  return end - 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Scalar scalar_at(std::string_view s, size_t i) {
  size_t bad = 0;
  const size_t len = valid_sequence(s, i, bad);
  if (len == 0) return {0xFFFD, 1};
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  size_t kept = 0;  // valid bytes from here to i are copied in one go
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      i += n;
      continue;
    }
    // For 61 FF 62 this copies "a", adds the replacement and moves `kept` to 2; the append after
    // the loop then brings "b".
    out.append(bytes.substr(kept, i - kept));
    out.append(kReplacement);
    i += bad;
    kept = i;
  }
  out.append(bytes.substr(kept));
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is kept as written. Decoded bytes
    // are not scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return utf8_lossy(raw);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Scalar first = scalar_at(s, 0);
    if (!is_white_space(first.value)) break;
    s.remove_prefix(first.length);
  }
  while (!s.empty()) {
    // Walking back needs last_start because white space such as U+3000 takes three bytes. An
    // invalid byte reads as U+FFFD, which is not white space, and so stops the trimming.
    const size_t start = last_start(s);
    if (!is_white_space(scalar_at(s, start).value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

size_t scalar_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += scalar_at(s, i).length;
  return count;
}

std::string_view first_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += scalar_at(s, i).length;
  return s.substr(0, i);
}

std::string_view without_cut_tail(std::string_view s) {
  // A lead byte within the last three bytes whose sequence would run past
  // the end, with only continuation bytes after it.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    if (need > back) {
      size_t bad = 0;
      // For a text ending in E2 82, back is 2 and need is 3; the check runs off the end with bad =
      // 2, so both bytes go. E0 80 gives bad = 1 and stays.
      valid_sequence(s, s.size() - back, bad);
      // Only a true prefix of a valid sequence is cut; other bytes stay for
      // the caller's replacement.
      if (bad == back) return s.substr(0, s.size() - back);
    }
    break;
  }
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: as negative chars, those of multi-byte sequences would pass the c
  // < 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* const kHex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace velk::text
