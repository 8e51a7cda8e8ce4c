#pragma once
// Pictures whose cost lies beside their pixels, for text recognition's bounds:
// TIFFs with many tags whose values share one large stretch of the file,
// PNGs with many text chunks, TIFFs of millions of tiny tiles, a JPEG whose
// frame lies far behind stray bytes, and impulse noise; and the same kinds
// with ordinary metadata. Written byte by byte (zlib for the compressed
// parts), the largest stretches as holes, which take no disk and no time.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostile_pictures {

inline std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string deflated(std::string_view data, int level = 9) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK)
    throw std::runtime_error("zlib could not compress");
  out.resize(size);
  return out;
}

// Writes `bytes` at `path`, then makes the file `size` bytes long (a hole at
// its end) when that is longer.
inline void write(const std::string& path, std::string_view bytes, uint64_t size = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  if (ok && size > bytes.size()) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("could not write " + path);
}

// Writes `bytes` into the file at `path` at `at`, past its end if need be
// (leaving a hole before them).
inline void write_at(const std::string& path, uint64_t at, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok =
      fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("could not write " + path);
}

// Reads the file at `path` to its end, so that the kernel holds it in its
// cache (a hole as zeros).
inline void read_through(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(1 << 20, '\0');
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

// ---- PNG

inline std::string png_chunk(std::string_view type, std::string_view data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return be32(static_cast<uint32_t>(data.size())).append(type).append(data).append(be32(static_cast<uint32_t>(crc)));
}

// An 8-bit grey PNG of `width` × `height` whose rows are `grey` (one byte a
// pixel, rows from the top), with `before_data` (whole chunks) between its
// header and its pixels.
inline std::string grey_png(uint32_t width, uint32_t height, std::string_view grey,
                            const std::string& before_data = "") {
  std::string rows;
  rows.reserve((width + 1) * static_cast<size_t>(height));
  for (uint32_t y = 0; y < height; ++y) rows.append(1, '\0').append(grey.substr(size_t{y} * width, width));
  const std::string header = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + before_data +
         png_chunk("IDAT", deflated(rows, 6)) + png_chunk("IEND", "");
}

// `png` (a whole PNG) with `chunks` put right after its header.
inline std::string with_chunks(const std::string& png, const std::string& chunks) {
  constexpr size_t kAfterHeader = 8 + 8 + 13 + 4;
  return png.substr(0, kAfterHeader) + chunks + png.substr(kAfterHeader);
}

// `count` text chunks of `kind` ("zTXt", "iTXt" compressed, or "tEXt"), each
// holding `text`, keyed Comment0, Comment1, ...
inline std::string text_chunks(std::string_view kind, int count, const std::string& text) {
  const std::string packed = kind == "tEXt" ? text : deflated(text);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string data = "Comment" + std::to_string(i) + std::string(1, '\0');
    if (kind == "zTXt") data += std::string(1, '\0');                // compression method
    if (kind == "iTXt") data += std::string("\x01\x00\x00\x00", 4);  // compressed, method, no language or name
    out += png_chunk(kind, data + packed);
  }
  return out;
}

// An ICC profile of `size` bytes that libpng takes for one: its header
// states that size and the "acsp" signature, and it holds no tags.
inline std::string icc_profile(uint32_t size) {
  std::string p(size, '\0');
  p.replace(0, 4, be32(size));
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "GRAY");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  // The D50 white point: 0.9642, 1.0, 0.8249 in s15.16.
  p.replace(68, 12, be32(0xf6d6) + be32(0x10000) + be32(0xd32d));
  return p;
}

inline std::string iccp_chunk(const std::string& profile) {
  return png_chunk("iCCP", std::string("Profile\0\0", 9) + deflated(profile));
}

// 3000 × 3000 impulse noise in 8-bit grey: some 7% of the pixels dark, the
// rest light, as gm's `+noise Impulse -colors 2` leaves them. No text, and
// minutes of Tesseract's layout analysis.
inline std::string noise_png(uint32_t side = 3000) {
  std::mt19937 random(20240517);
  std::bernoulli_distribution dark(0.07);
  std::string grey(size_t{side} * side, '\xf9');
  for (char& c : grey)
    if (dark(random)) c = '\x64';
  return grey_png(side, side, grey);
}

// ---- TIFF

struct Entry {
  uint16_t tag, type;  // 3 SHORT, 4 LONG, 7 UNDEFINED
  uint32_t count;
  std::string value;  // its bytes; those of more than 4 go after the directory
  // Where set, the value is instead this many bytes of a hole at the end of
  // the file, shared by every entry that sets it.
  uint64_t hole = 0;
};

inline Entry short_entry(uint16_t tag, uint32_t v) { return {tag, 3, 1, le16(v)}; }
inline Entry long_entry(uint16_t tag, uint32_t v) { return {tag, 4, 1, le32(v)}; }

// A little-endian TIFF: `data` from byte 8 (a strip or a tile; the entries
// point there themselves), then one directory of `entries` (in tag order),
// their long values, then the hole. Written to `path`.
inline void write_tiff(const std::string& path, const std::string& data, const std::vector<Entry>& entries) {
  const uint32_t directory = 8 + static_cast<uint32_t>(data.size() + data.size() % 2);
  uint64_t after = directory + 2 + 12 * entries.size() + 4;
  std::string values;
  uint64_t hole = 0;
  for (const auto& e : entries) {
    if (e.hole == 0 && e.value.size() > 4) values += e.value + std::string(e.value.size() % 2, '\0');
    hole = std::max(hole, e.hole);
  }
  const uint64_t hole_at = after + values.size();
  std::string out = std::string("II*\0", 4) + le32(directory) + data + std::string(data.size() % 2, '\0');
  out += le16(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    out += le16(e.tag) + le16(e.type) + le32(e.count);
    if (e.hole != 0) {
      out += le32(static_cast<uint32_t>(hole_at));
    } else if (e.value.size() > 4) {
      out += le32(static_cast<uint32_t>(after));
      after += e.value.size() + e.value.size() % 2;
    } else {
      out += e.value + std::string(4 - e.value.size(), '\0');
    }
  }
  out += le32(0) + values;
  write(path, out, hole_at + hole);
}

// ---- The pictures themselves

// A (tag, type) of a TIFF directory.
using Tags = std::vector<std::pair<uint16_t, uint16_t>>;

// `n` tags that no reader knows, of type UNDEFINED, from 65000 on.
inline Tags unknown_tags(int n) {
  Tags tags;
  for (int i = 0; i < n; ++i) tags.emplace_back(static_cast<uint16_t>(65000 + i), 7);
  return tags;
}

// The description, XMP, copyright, IPTC, Photoshop's data and the colour
// profile: tags libtiff knows, and reads whole.
inline Tags known_tags() { return {{270, 2}, {700, 1}, {33432, 2}, {33723, 7}, {34377, 1}, {34675, 7}}; }

// A `side` × `side` 8-bit grey TIFF of Zip data, in tiles of 64 × 64 (each
// the same one) or in one strip, whose directory holds `tags`, each of
// 120 MiB, all on the same stretch of the file (a hole at its end).
inline void write_tag_bomb(const std::string& path, uint32_t side, bool tiled, const Tags& tags) {
  const std::string block = deflated(std::string(64 * 64, '\xff'));
  std::vector<Entry> entries = {long_entry(256, side), long_entry(257, side), short_entry(258, 8), short_entry(259, 8),
                                short_entry(262, 1)};
  if (tiled) {
    const uint32_t tiles = ((side + 63) / 64) * ((side + 63) / 64);
    std::string offsets, counts;
    for (uint32_t i = 0; i < tiles; ++i) {
      offsets += le32(8);
      counts += le32(static_cast<uint32_t>(block.size()));
    }
    entries.push_back(long_entry(322, 64));
    entries.push_back(long_entry(323, 64));
    entries.push_back({324, 4, tiles, offsets});
    entries.push_back({325, 4, tiles, counts});
  } else {
    entries.push_back(long_entry(273, 8));
    entries.push_back(long_entry(278, side));
    entries.push_back(long_entry(279, static_cast<uint32_t>(block.size())));
  }
  constexpr uint32_t k120MiB = 120u << 20;
  for (const auto& [tag, type] : tags) entries.push_back({tag, type, k120MiB, "", k120MiB});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  write_tiff(path, block, entries);
}

// A 200 × 100 grey PNG of white with `chunks` before its pixels.
inline std::string blank_png_with(const std::string& chunks) {
  return grey_png(200, 100, std::string(200 * 100, '\xff'), chunks);
}

// A `side` × `side` 8-bit grey TIFF in tiles of 1 × 1, every one the same
// JPEG of a white pixel: inside every cap on pixels, and millions of tiles.
inline void write_tiny_tiles(const std::string& path, uint32_t side = 4000) {
  tjhandle handle = tjInitCompress();
  const unsigned char white = 0xff;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (!handle || tjCompress2(handle, &white, 1, 0, 1, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 90, 0) != 0)
    throw std::runtime_error("TurboJPEG could not make a tile");
  const std::string tile(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  const uint32_t tiles = side * side;
  std::string offsets, counts;
  offsets.reserve(size_t{tiles} * 4);
  counts.reserve(size_t{tiles} * 4);
  for (uint32_t i = 0; i < tiles; ++i) {
    offsets += le32(8);
    counts += le32(static_cast<uint32_t>(tile.size()));
  }
  write_tiff(path, tile,
             {long_entry(256, side),
              long_entry(257, side),
              short_entry(258, 8),
              short_entry(259, 7),
              short_entry(262, 1),
              long_entry(322, 1),
              long_entry(323, 1),
              {324, 4, tiles, std::move(offsets)},
              {325, 4, tiles, std::move(counts)}});
}

// A JPEG whose baseline frame of 10000 × 10000 follows `stray` bytes of
// zeros (a hole), read through once so that the kernel holds them in its
// cache, as it would a file of real stray bytes.
inline void write_stray_jpeg(const std::string& path, uint64_t stray = 250ull << 20) {
  write(path, "\xff\xd8", 2 + stray);
  write_at(path, 2 + stray, std::string("\xff\xc0\x00\x11\x08\x27\x10\x27\x10\x03", 10) + std::string(9, '\x11'));
  read_through(path);
}

}  // namespace hostile_pictures
