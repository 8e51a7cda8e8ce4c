#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::text {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes byte by byte; a "%" not followed by two hex digits stays
// as it is. The result is made valid UTF-8 with utf8_lossy.
std::string percent_decode(std::string_view s);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The text without White_Space at either end.
std::string_view trim(std::string_view s);

// One scalar value of a UTF-8 text and the bytes it takes there.
struct Scalar {
  char32_t value;
  size_t length;
};

// The scalar value that begins at byte `i` of `s` (i < s.size()). A byte that
// begins no valid sequence (overlong, surrogate, past U+10FFFF, cut short, a
// stray continuation) gives U+FFFD and one byte, so stepping by `length`
// visits every byte once:
//   for (size_t i = 0; i < s.size();) { auto [c, n] = scalar_at(s, i); ...; i += n; }
Scalar scalar_at(std::string_view s, size_t i);

// The number of Unicode scalar values; a byte that begins no valid sequence
// counts as one, as it would once replaced.
size_t scalar_count(std::string_view s);

// The first `n` scalar values of `s` (all of it when it holds fewer); never
// ends inside a UTF-8 sequence.
std::string_view first_scalars(std::string_view s, size_t n);

// `s` without a UTF-8 sequence cut short at its very end, as reading up to a
// byte cap can leave one.
std::string_view without_cut_tail(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters
// escaped, as the runtime's and the JSON reader's descriptions show texts.
std::string debug_quoted(std::string_view s);

}  // namespace velk::text
