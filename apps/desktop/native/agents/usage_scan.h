#pragma once
// A strict JSON scanner for the few values the usage reader looks at: it
// checks a text is JSON without building anything, and reads the members of
// a flat object of counts. Accepts exactly what nlohmann's reader accepts:
// RFC 8259, lone surrogate escapes refused, a number too large for a double
// refused.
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
// The text of a string token, escapes decoded.
std::optional<std::string> text(std::string_view token);

// Calls each(key, escaped, i) for every member of the object at s[i] == '{',
// with `i` at the member's value, which `each` must read; false when the
// object is not JSON or `each` says so.
template <class F>
bool members(std::string_view s, size_t& i, F&& each) {
  ++i;
  skip_space(s, i);
  if (i < s.size() && s[i] == '}') return ++i, true;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const size_t k = i;
    if (!string(s, i)) return false;
    std::string_view key = s.substr(k + 1, i - k - 2);
    std::string decoded;
    const bool escaped = key.find('\\') != std::string_view::npos;
    if (escaped) {
      auto t = text(s.substr(k, i - k));
      if (!t) return false;
      decoded = std::move(*t);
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

// The members of an object, each with its value when that is a count
// written as a plain non-negative integer. A key written with escapes is
// not kept (it could name any member), and marks the whole as not `readable`.
struct Flat {
  struct Member {
    std::string_view key;
    bool plain;
    uint64_t value;
  };
  bool object = false;
  bool escaped_key = false;
  bool counts_only = true;  // every member's value is a plain count
  std::vector<Member> members;
  // Members can be looked up here (for a value that is no object, every
  // lookup gives 0).
  bool readable() const { return !escaped_key; }
  // The last member of that name, when written as a plain count; else 0.
  uint64_t number(std::string_view key) const;
};
// The value `extent`, already known to be JSON, into `f` (whose storage is
// reused).
void flat(std::string_view extent, Flat& f);

}  // namespace usage::scan
