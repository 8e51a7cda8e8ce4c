/*
 * Walks a GIF block by block to find where its first image lies and how large its frames get, then
 * cuts out a file holding that image alone. The walk in layout() reads lengths and skips the data
 * they cover, and first_image() later copies the byte ranges it recorded. Sizes are compared by
 * subtracting from the file's size, after a check that the subtraction cannot wrap.
 */
#include "platform/linux/gif_layout.h"

#include <algorithm>

namespace platform::gif {

namespace {

constexpr int kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;

// A colour table's size from a packed field that says whether there is one.
uint64_t colour_table(int packed) { return packed & 0x80 ? 3u << ((packed & 7) + 1) : 0; }

// Past the data sub-blocks that start at `at` and their terminator; nothing
// when the bytes end first.
std::optional<uint64_t> skip_sub_blocks(picture_file::Window& s, uint64_t at) {
  for (;;) {
    const int length = s.byte(at);
    if (length < 0) return std::nullopt;
    ++at;
    if (length == 0) return at;
    // The length byte was there, so `at` is at most the size and the subtraction cannot wrap.
    if (static_cast<uint64_t>(length) > s.size() - at) return std::nullopt;
    at += static_cast<uint64_t>(length);
  }
}

}  // namespace

bool marked(std::string_view head) { return head.starts_with("GIF"); }

std::optional<Layout> layout(picture_file::Window& s) {
  // The header and the logical screen descriptor.
  if (s.byte(0) != 'G' || s.byte(1) != 'I' || s.byte(2) != 'F' || s.byte(12) < 0) return std::nullopt;
  const long screen_width = s.le16(6), screen_height = s.le16(8);
  const int packed = s.byte(10);
  if (screen_width < 0 || screen_height < 0 || packed < 0) return std::nullopt;
  // Widened first: 65535 x 65535 does not fit in 32 bits.
  const int64_t screen = int64_t{screen_width} * screen_height;
  // A packed byte of 0xF7 gives 3 << 8 = 768 bytes, so the screen ends at 781. Byte 12 was read
  // above, so the file has the 13 bytes subtracted below.
  const uint64_t table = colour_table(packed);
  if (table > s.size() - 13) return std::nullopt;
  Layout out;
  out.screen_end = 13 + table;
  bool have_image = false;
  uint64_t at = out.screen_end;
  while (at < s.size()) {
    const int kind = s.byte(at);
    std::optional<uint64_t> next;
    if (kind == kTrailer) break;
    // The introducer and the label come before the sub-blocks.
    if (kind == kExtension && s.size() - at >= 2) {
      next = skip_sub_blocks(s, at + 2);
    } else if (kind == kImage && s.size() - at >= 10) {
      const long width = s.le16(at + 5), height = s.le16(at + 7);
      const int packed = s.byte(at + 9);
      if (width < 0 || height < 0 || packed < 0) break;
      // Counted before the frame's data is walked, so a frame cut short still counts. A 10 x 10
      // frame on a 100 x 50 screen counts as 5000.
      out.most_pixels = std::max({out.most_pixels, int64_t{width} * height, screen});
      const uint64_t local = colour_table(packed);
      // The descriptor, its colour table and the LZW code size.
      if (local < s.size() - at - 10) next = skip_sub_blocks(s, at + 10 + local + 1);
      if (next && !have_image) {
        have_image = true;
        out.image_begin = at;
        out.image_end = *next;
      }
    }
    // An unknown kind or a block cut short ends the walk, and what was found so far stands.
    if (!next) break;
    at = *next;
  }
  if (!have_image) return std::nullopt;
  return out;
}

// Extensions before the image are left out, as only the two ranges are copied. A short read of
// either shows in the total size.
std::optional<std::string> first_image(int fd, const Layout& layout) {
  std::string bytes = picture_file::read_at(fd, 0, layout.screen_end);
  const uint64_t image = layout.image_end - layout.image_begin;
  bytes += picture_file::read_at(fd, layout.image_begin, image);
  if (bytes.size() != layout.screen_end + image) return std::nullopt;
  bytes.push_back(static_cast<char>(kTrailer));
  return bytes;
}

}  // namespace platform::gif
