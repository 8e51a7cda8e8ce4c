#pragma once
// Uncompressed TIFFs written byte by byte, their pixels kept in one strip or
// in tiles, for text recognition's readers and its size checks.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tiff_support {

struct Shape {
  uint32_t width = 0, height = 0;
  int samples = 3;  // 8 bits each: 1 grey, 3 RGB
  // 0 × 0 for one strip.
  uint32_t tile_width = 0, tile_height = 0;
};

namespace detail {

inline std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

}  // namespace detail

// A little-endian TIFF of `shape` whose pixels are `pixels` (rows from the
// top, samples interleaved; tiles past the picture's edge filled white).
// Without pixels, the file ends after its directory, which gives every
// strip or tile where the pixels would be: a header whose data is cut.
inline std::string tiff(const Shape& shape, const std::string& pixels = "") {
  using detail::le16;
  using detail::le32;
  const bool tiled = shape.tile_width != 0;
  const uint32_t block_width = tiled ? shape.tile_width : shape.width;
  const uint32_t block_height = tiled ? shape.tile_height : shape.height;
  const uint32_t across = (shape.width + block_width - 1) / block_width;
  const uint32_t down = (shape.height + block_height - 1) / block_height;
  const uint32_t blocks = across * down;
  const uint32_t block_bytes = block_width * block_height * static_cast<uint32_t>(shape.samples);

  struct Entry {
    uint16_t tag, type;  // 3 SHORT, 4 LONG
    std::vector<uint32_t> values;
  };
  std::vector<Entry> entries{{256, 4, {shape.width}},
                             {257, 4, {shape.height}},
                             {258, 3, std::vector<uint32_t>(static_cast<size_t>(shape.samples), 8)},
                             {259, 3, {1}},
                             {262, 3, {shape.samples == 1 ? 1u : 2u}},
                             {277, 3, {static_cast<uint32_t>(shape.samples)}},
                             {284, 3, {1}}};
  std::vector<uint32_t> offsets(blocks), counts(blocks, block_bytes);
  // The directory, then the arrays too long to sit in their entries, then
  // the pixels.
  const size_t entry_count = entries.size() + (tiled ? 4 : 3);
  uint32_t at = 8 + 2 + static_cast<uint32_t>(entry_count) * 12 + 4;
  const auto arrays = [&](const Entry& e) { return e.values.size() * (e.type == 3 ? 2 : 4) > 4; };
  const auto array_bytes = [&](size_t n, uint16_t type) { return static_cast<uint32_t>(n * (type == 3 ? 2 : 4)); };
  for (const auto& e : entries)
    if (arrays(e)) at += array_bytes(e.values.size(), e.type);
  if (blocks > 1) at += 2 * array_bytes(blocks, 4);
  for (uint32_t b = 0; b < blocks; ++b) offsets[b] = at + b * block_bytes;
  if (tiled) {
    entries.push_back({322, 4, {shape.tile_width}});
    entries.push_back({323, 4, {shape.tile_height}});
    entries.push_back({324, 4, offsets});
    entries.push_back({325, 4, counts});
  } else {
    entries.push_back({273, 4, offsets});
    entries.push_back({278, 4, {shape.height}});
    entries.push_back({279, 4, counts});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  std::string head = "II*" + std::string(1, '\0') + le32(8) + le16(static_cast<uint32_t>(entries.size()));
  std::string extra;
  uint32_t extra_at = 8 + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  for (const auto& e : entries) {
    std::string values;
    for (uint32_t v : e.values) values += e.type == 3 ? le16(v) : le32(v);
    head += le16(e.tag) + le16(e.type) + le32(static_cast<uint32_t>(e.values.size()));
    if (arrays(e)) {
      head += le32(extra_at + static_cast<uint32_t>(extra.size()));
      extra += values;
    } else {
      head += values + std::string(4 - values.size(), '\0');
    }
  }
  std::string out = head + le32(0) + extra;
  if (pixels.empty()) return out;
  const size_t row = static_cast<size_t>(shape.width) * shape.samples;
  for (uint32_t by = 0; by < down; ++by)
    for (uint32_t bx = 0; bx < across; ++bx)
      for (uint32_t y = by * block_height; y < (by + 1) * block_height; ++y) {
        const uint32_t x = bx * block_width;
        const uint32_t inside = y < shape.height ? std::min(block_width, shape.width - x) : 0;
        if (inside > 0) out.append(pixels, y * row + x * shape.samples, inside * shape.samples);
        out.append((block_width - inside) * shape.samples, '\xff');
      }
  return out;
}

}  // namespace tiff_support
