/*
 * Cuts script answers into views and reads whole numbers from them. The views point into the
 * caller's text, which must outlive them. Both number readers strip at most one sign and leave the
 * rest to the same digit check, so "+-5" is refused.
 */
#include "common/script_answer.h"

#include <charconv>

namespace actions::applescript {

std::vector<std::string_view> split_at(std::string_view s, char sep, size_t max) {
  std::vector<std::string_view> pieces;
  for (;;) {
    // Once one piece is left to fill, the search stops and the rest goes in whole: "a,b,c" with a
    // max of 2 gives "a" and "b,c".
    const size_t at = (max > 0 && pieces.size() + 1 == max) ? std::string_view::npos : s.find(sep);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::string_view without_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

namespace {

// Digits only, the whole text, within 64 bits.
std::optional<uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return digits(s);
}

std::optional<int64_t> read_signed(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = digits(s);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The magnitude of INT64_MIN, 9223372036854775808, does not fit an int64_t, so it is answered
    // directly instead of being cast and negated.
    return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

}  // namespace actions::applescript
