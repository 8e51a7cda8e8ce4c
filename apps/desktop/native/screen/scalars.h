#pragma once
// Walking a UTF-8 text scalar by scalar. Callers build their own trimming and
// cutting rules on top; the rules differ from caller to caller on purpose.
#include <cstddef>
#include <string_view>

namespace screen_text {

// The scalar value at s[i] and the number of bytes it takes; a byte that
// begins no valid sequence gives U+FFFD and one byte.
char32_t scalar_at(std::string_view s, size_t i, size_t& length);

}  // namespace screen_text
