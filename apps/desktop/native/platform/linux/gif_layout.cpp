#include "platform/linux/gif_layout.h"

#include <algorithm>

namespace platform::gif {

namespace {

constexpr unsigned char kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;

unsigned byte_at(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

unsigned le16(std::string_view s, size_t at) { return byte_at(s, at) | byte_at(s, at + 1) << 8; }

// A colour table's size from a packed field that says whether there is one.
size_t colour_table(unsigned packed) { return packed & 0x80 ? 3u << ((packed & 7) + 1) : 0; }

// Past the data sub-blocks that start at `at` and their terminator; nothing
// when the bytes end first.
std::optional<size_t> skip_sub_blocks(std::string_view s, size_t at) {
  while (at < s.size()) {
    const size_t length = byte_at(s, at);
    ++at;
    if (length == 0) return at;
    if (length > s.size() - at) return std::nullopt;
    at += length;
  }
  return std::nullopt;
}

}  // namespace

bool marked(std::string_view bytes) { return bytes.starts_with("GIF"); }

std::optional<Layout> layout(std::string_view s) {
  // The header and the logical screen descriptor.
  if (!marked(s) || s.size() < 13) return std::nullopt;
  const int64_t screen = int64_t{le16(s, 6)} * le16(s, 8);
  const size_t table = colour_table(byte_at(s, 10));
  if (table > s.size() - 13) return std::nullopt;
  Layout out;
  out.screen_end = 13 + table;
  bool have_image = false;
  size_t at = out.screen_end;
  while (at < s.size()) {
    const unsigned kind = byte_at(s, at);
    std::optional<size_t> next;
    if (kind == kTrailer) break;
    if (kind == kExtension && s.size() - at >= 2) {
      next = skip_sub_blocks(s, at + 2);
    } else if (kind == kImage && s.size() - at >= 10) {
      const int64_t pixels = int64_t{le16(s, at + 5)} * le16(s, at + 7);
      out.most_pixels = std::max({out.most_pixels, pixels, screen});
      const size_t local = colour_table(byte_at(s, at + 9));
      // The descriptor, its colour table and the LZW code size.
      if (local < s.size() - at - 10) next = skip_sub_blocks(s, at + 10 + local + 1);
      if (next && !have_image) {
        have_image = true;
        out.image_begin = at;
        out.image_end = *next;
      }
    }
    if (!next) break;
    at = *next;
  }
  if (!have_image) return std::nullopt;
  return out;
}

void keep_first_image(std::string& bytes, const Layout& layout) {
  bytes.resize(layout.image_end);
  bytes.erase(layout.screen_end, layout.image_begin - layout.screen_end);
  bytes.push_back(static_cast<char>(kTrailer));
}

}  // namespace platform::gif
