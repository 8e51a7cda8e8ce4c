#include "screen/scalars.h"

#include "util/text.h"

namespace screen_text {

char32_t scalar_at(std::string_view s, size_t i, size_t& length) {
  // first_scalars never ends inside a valid sequence, so one scalar's bytes
  // are exactly what it keeps of the rest.
  const std::string_view one = velk::text::first_scalars(s.substr(i), 1);
  length = one.empty() ? 1 : one.size();
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(one[k])); };
  switch (one.size()) {
    case 1: return b(0) < 0x80 ? b(0) : 0xFFFD;
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return 0xFFFD;
  }
}

}  // namespace screen_text
