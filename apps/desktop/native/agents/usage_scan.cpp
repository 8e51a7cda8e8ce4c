#include "agents/usage_scan.h"

#include <charconv>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include <nlohmann/json.hpp>

namespace usage::scan {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; -1 when there are none.
long code_unit(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool literal(std::string_view s, size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// A number that from_chars finds out of a double's range: too large
// (refused, as the JSON reader does) or too small (read as 0).
bool too_large(std::string_view t) {
  size_t p = t[0] == '-' ? 1 : 0;
  long long int_digits = 0, lead_zeros = 0;
  bool seen = false;
  for (; p < t.size() && digit(t[p]); ++p) {
    if (t[p] != '0' || seen) seen = true, ++int_digits;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    bool nonzero = false;
    for (; p < t.size() && digit(t[p]); ++p) {
      if (!nonzero && t[p] == '0' && int_digits == 0)
        ++lead_zeros;
      else
        nonzero = true;
    }
    if (int_digits == 0 && !nonzero) return false;
  } else if (int_digits == 0) {
    return false;
  }
  long long exp = 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    const bool neg = p < t.size() && t[p] == '-';
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    for (; p < t.size() && digit(t[p]); ++p) exp = std::min<long long>(exp * 10 + (t[p] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  const long long magnitude = int_digits > 0 ? int_digits : -lead_zeros;
  return magnitude + exp > 0;
}

}  // namespace

bool string(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to a quote, a backslash or a control byte.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x1F);
    while (i + 16 <= s.size()) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // A control byte is one that min(x, 0x1F) leaves unchanged.
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(x, space), x));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    if (i >= s.size()) break;
#endif
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return ++i, true;
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    if (e == 'u') {
      const long u = code_unit(s, i + 2);
      if (u < 0) return false;
      i += 6;
      if (u >= 0xDC00 && u <= 0xDFFF) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
        const long low = code_unit(s, i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 6;
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

bool number(std::string_view s, size_t& i, bool& plain, uint64_t& value) {
  const size_t start = i;
  const bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && digit(s[i])) {
    while (i < s.size() && digit(s[i])) ++i;
  } else {
    return false;
  }
  bool whole = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
    whole = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
    whole = false;
  }
  const std::string_view t = s.substr(start, i - start);
  plain = false;
  if (whole && !neg) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec == std::errc()) return plain = true, true;
  } else if (whole) {
    int64_t v;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return true;
  }
  double d;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  return r.ec != std::errc::result_out_of_range || !too_large(t);
}

bool value(std::string_view s, size_t& i) {
  std::string open;  // the containers we are in
  for (;;) {
    if (i >= s.size()) return false;
    bool plain;
    uint64_t v;
    switch (s[i]) {
      case '{':
        ++i;
        skip_space(s, i);
        if (i < s.size() && s[i] == '}') {
          ++i;
          break;
        }
        open += '{';
        if (i >= s.size() || s[i] != '"' || !string(s, i)) return false;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skip_space(s, i);
        continue;
      case '[':
        ++i;
        skip_space(s, i);
        if (i < s.size() && s[i] == ']') {
          ++i;
          break;
        }
        open += '[';
        continue;
      case '"':
        if (!string(s, i)) return false;
        break;
      case 't':
        if (!literal(s, i, "true")) return false;
        break;
      case 'f':
        if (!literal(s, i, "false")) return false;
        break;
      case 'n':
        if (!literal(s, i, "null")) return false;
        break;
      default:
        if (!number(s, i, plain, v)) return false;
    }
    // A value is complete: close containers, or go on to the next member.
    for (;;) {
      if (open.empty()) return true;
      skip_space(s, i);
      if (i >= s.size()) return false;
      const char c = s[i];
      if (c == (open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
        continue;
      }
      if (c != ',') return false;
      ++i;
      skip_space(s, i);
      if (open.back() == '{') {
        if (i >= s.size() || s[i] != '"' || !string(s, i)) return false;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skip_space(s, i);
      }
      break;
    }
  }
}

std::optional<std::string> text(std::string_view token) {
  auto j = nlohmann::json::parse(token.begin(), token.end(), nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

uint64_t Flat::number(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return it->plain ? it->value : 0;
  return 0;
}

void flat(std::string_view extent, Flat& f) {
  f.object = false;
  f.escaped_key = false;
  f.counts_only = true;
  f.members.clear();
  if (extent.empty() || extent[0] != '{') {
    f.counts_only = false;
    return;
  }
  f.object = true;
  size_t i = 0;
  members(extent, i, [&](std::string_view key, bool escaped, size_t& at) {
    if (escaped) {
      f.escaped_key = true;
      f.counts_only = false;
      return value(extent, at);
    }
    if (at < extent.size() && (extent[at] == '-' || (extent[at] >= '0' && extent[at] <= '9'))) {
      bool plain;
      uint64_t v = 0;
      if (!number(extent, at, plain, v)) return false;
      if (!plain) f.counts_only = false;
      f.members.push_back({key, plain, plain ? v : 0});
      return true;
    }
    f.counts_only = false;
    f.members.push_back({key, false, 0});
    return value(extent, at);
  });
}

}  // namespace usage::scan
