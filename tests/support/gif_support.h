#pragma once
// Small GIFs of any declared size, for the recogniser's size checks: frames
// of one colour whose LZW data repeats a run one pixel longer with each code,
// so that 900 million pixels take some 700 KB; or data cut short, which a
// decoder finds only once it has sized the frame.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace gif_support {

// LZW codes for `pixels` pixels of colour 0 (minimum code size 2), as
// giflib's decoder reads them, then the end code: a clear, a literal 0,
// then each code the one being defined (a run one longer than the last),
// a clear again before the table fills.
inline std::string run_of_zeros(uint64_t pixels) {
  constexpr unsigned kClear = 4, kEnd = 5;
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  unsigned bits = 3, running = kEnd + 1, top = 8;
  const auto put = [&](unsigned code) {
    acc |= code << held;
    held += static_cast<int>(bits);
    for (; held >= 8; held -= 8, acc >>= 8) out += static_cast<char>(acc & 0xff);
    // The decoder counts every code it reads and widens them past the top.
    if (running < 4097 && ++running > top && bits < 12) {
      top <<= 1;
      ++bits;
    }
  };
  const auto clear = [&] {
    put(kClear);
    bits = 3;
    running = kEnd + 1;
    top = 8;
  };
  clear();
  uint64_t last = 0;  // the length of the last run sent; 0 right after a clear
  while (pixels > 0) {
    if (running >= 4000) {
      clear();
      last = 0;
    }
    if (last > 0 && last + 1 <= pixels) {
      put(running - 1);
      pixels -= ++last;
    } else {
      put(0);
      --pixels;
      last = 1;
    }
  }
  put(kEnd);
  if (held > 0) out += static_cast<char>(acc & 0xff);
  return out;
}

// `data` as sub-blocks of at most 255 bytes, then the terminator.
inline std::string sub_blocks(const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    out += static_cast<char>(n);
    out.append(data, at, n);
  }
  return out + '\0';
}

inline std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// An image: its descriptor at the top left and the LZW data of `pixels`
// pixels (all of them unless fewer are given: then it is cut short).
inline std::string frame(unsigned width, unsigned height, int64_t pixels = -1) {
  const uint64_t n = pixels < 0 ? uint64_t{width} * height : static_cast<uint64_t>(pixels);
  return "\x2c" + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0') + '\x02' +
         sub_blocks(run_of_zeros(n));
}

// A comment extension: a block the walk must step over.
inline std::string comment(const std::string& text) { return "\x21\xfe" + sub_blocks(text); }

// A GIF89a of a `width` × `height` screen, white and black, whose blocks
// (frames, extensions) follow in order, then the trailer.
inline std::string gif(unsigned width, unsigned height, const std::vector<std::string>& blocks) {
  std::string out = "GIF89a" + le16(width) + le16(height) + "\x80" + std::string(2, '\0');
  out += std::string("\xff\xff\xff\x00\x00\x00", 6);
  for (const auto& b : blocks) out += b;
  return out + '\x3b';
}

}  // namespace gif_support
