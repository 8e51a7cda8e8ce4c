#pragma once
// A strict JSON scanner for the few values the usage reader looks at: it
// checks a text is JSON without building anything, and reads the members of
// a flat object of counts. Accepts exactly what nlohmann's reader accepts:
// RFC 8259, lone surrogate escapes refused, a number too large for a double
// refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usage::scan {

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && space(s[i])) ++i;
}

// One string token at s[i] == '"'; `i` ends past its closing quote.
bool string(std::string_view s, size_t& i);
// One number token at s[i]. `plain`: written as a non-negative integer
// within 64 bits, whose value is then in `value`.
bool number(std::string_view s, size_t& i, bool& plain, uint64_t& value);
// One value of any kind at s[i], nested values included.
bool value(std::string_view s, size_t& i);
// Hands the bytes of a string token known to be JSON, escapes decoded, to
// out(const char*, size_t) in pieces, without holding the whole text.
template <class Out>
void decode(std::string_view token, Out&& out) {
  char piece[256];
  size_t n = 0;
  auto put = [&](const char* p, size_t len) {
    if (n + len > sizeof piece) out(piece, n), n = 0;
    if (len > sizeof piece) return out(p, len);
    for (size_t k = 0; k < len; ++k) piece[n++] = p[k];
  };
  auto hex4 = [&](size_t at) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = token[at + k];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  const std::string_view inner = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < inner.size();) {
    const size_t slash = inner.find('\\', i);
    const size_t plain = (slash == std::string_view::npos ? inner.size() : slash) - i;
    if (plain > 0) put(inner.data() + i, plain);
    i += plain;
    if (i >= inner.size()) break;
    const char e = inner[i + 1];
    if (e != 'u') {
      const char c = e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      put(&c, 1);
      i += 2;
      continue;
    }
    unsigned cp = hex4(i + 3);  // token offset: inner starts one byte in
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 3) - 0xDC00);
      i += 6;
    }
    char u[4];
    size_t len;
    if (cp < 0x80) {
      u[0] = static_cast<char>(cp), len = 1;
    } else if (cp < 0x800) {
      u[0] = static_cast<char>(0xC0 | (cp >> 6)), u[1] = static_cast<char>(0x80 | (cp & 0x3F)), len = 2;
    } else if (cp < 0x10000) {
      u[0] = static_cast<char>(0xE0 | (cp >> 12)), u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[2] = static_cast<char>(0x80 | (cp & 0x3F)), len = 3;
    } else {
      u[0] = static_cast<char>(0xF0 | (cp >> 18)), u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), u[3] = static_cast<char>(0x80 | (cp & 0x3F)), len = 4;
    }
    put(u, len);
  }
  if (n > 0) out(piece, n);
}
// The text of a string token, escapes decoded; nothing when it is not JSON.
std::optional<std::string> text(std::string_view token);

// A member name written with escapes is decoded only when its token is at
// most this long: no name the reader looks for is longer once decoded, even
// with every character escaped.
inline constexpr size_t kNameToken = 256;

// Calls each(key, escaped, i) for every member of the object at s[i] == '{',
// with `i` at the member's value, which `each` must read; false when the
// object is not JSON or `each` says so. A name too long to be one the
// reader looks for comes as an empty key.
template <class F>
bool members(std::string_view s, size_t& i, F&& each) {
  ++i;
  skip_space(s, i);
  if (i < s.size() && s[i] == '}') return ++i, true;
  std::string decoded;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const size_t k = i;
    if (!string(s, i)) return false;
    std::string_view key = s.substr(k + 1, i - k - 2);
    const bool escaped = key.find('\\') != std::string_view::npos;
    if (escaped) {
      decoded.clear();
      if (i - k <= kNameToken) decode(s.substr(k, i - k), [&](const char* p, size_t n) { decoded.append(p, n); });
      key = decoded;
    }
    skip_space(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skip_space(s, i);
    if (!each(key, escaped, i)) return false;
    skip_space(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return ++i, true;
    if (s[i] != ',') return false;
    ++i;
    skip_space(s, i);
  }
}

// The counts named in `names` of a value known to be JSON: for each, the
// last member of that name when the value is an object and that member is
// written as a plain non-negative integer within 64 bits; else 0.
using Names = std::array<std::string_view, 4>;
std::array<uint64_t, 4> counts(std::string_view value, const Names& names);

// A fixed-size form of a value known to be JSON, equal for equal values
// (member order aside, a member written twice counting with its last
// value) and, but for a collision of a 256-bit hash, different otherwise.
// Numbers keep their kind: 1 and 1.0 differ. Works in memory bounded by a
// constant whatever the value's size or depth; a value whose open objects
// hold more than kDigestMembers members at once is taken as written.
inline constexpr size_t kDigestMembers = 65536;
using Digest = std::array<unsigned char, 34>;
struct Form {
  Digest bytes{};
  unsigned char size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};
Form form(std::string_view value);

}  // namespace usage::scan
