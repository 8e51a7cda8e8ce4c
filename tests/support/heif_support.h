#pragma once
// HEIF files put together box by box around two tiny pictures, one HEVC and
// one AV1 (a flat orange square each, as libheif's encoders made them), so
// that a test sets the brands, the items, their types and references, and
// the sizes of the boxes as it likes.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace heif_support {

// A 64 x 64 HEVC picture: its decoder configuration box and its data.
inline const std::string kHevcConfig(
    "\x00\x00\x00\x76\x68\x76\x63\x43\x01\x03\x70\x00\x00\x00\x00\x00\x00\x00\x00\x00\x1e\xf0\x00\xfc"
    "\xfd\xf8\xf8\x00\x00\x0f\x03\x20\x00\x01\x00\x18\x40\x01\x0c\x01\xff\xff\x03\x70\x00\x00\x03\x00"
    "\x90\x00\x00\x03\x00\x00\x03\x00\x1e\xba\x02\x40\x21\x00\x01\x00\x2a\x42\x01\x01\x03\x70\x00\x00"
    "\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x1e\xa0\x20\x81\x05\x96\xea\xae\x9a\xe6\xe0\x40\x40\xc0"
    "\x80\x00\x00\x03\x00\x80\x00\x00\x03\x00\x84\x22\x00\x01\x00\x06\x44\x01\xc1\x73\xc1\x89",
    118);
inline const std::string kHevcData(
    "\x00\x00\x00\x2f\x28\x01\xaf\x13\x21\x64\x63\x40\xf8\x10\xf7\x66\xa1\x60\x85\x7f\xea\x2b\x93\xfe"
    "\x06\xec\x7a\x73\xb2\x11\xd0\xc0\xd2\x20\x80\x9b\x40\x48\x93\x5d\x50\x0b\x16\x10\x80\x87\x76\xa5"
    "\x56\xdc\xf8",
    51);
// A 512 x 512 HEVC picture, for tiles of large pictures.
inline const std::string kHevc512Config(
    "\x00\x00\x00\x79\x68\x76\x63\x43\x01\x03\x70\x00\x00\x00\x00\x00\x00\x00\x00\x00\x5a\xf0\x00\xfc"
    "\xfd\xf8\xf8\x00\x00\x0f\x03\x20\x00\x01\x00\x18\x40\x01\x0c\x01\xff\xff\x03\x70\x00\x00\x03\x00"
    "\x90\x00\x00\x03\x00\x00\x03\x00\x5a\xba\x02\x40\x21\x00\x01\x00\x2c\x42\x01\x01\x03\x70\x00\x00"
    "\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x5a\xa0\x04\x02\x00\x80\x59\x6e\xa4\x92\x9a\xe6\xe0\x40"
    "\x40\xc0\x80\x00\x00\x03\x00\x80\x00\x00\x03\x00\x84\x22\x00\x01\x00\x07\x44\x01\xc1\x72\xb0\x62"
    "\x40",
    121);
inline const std::string kHevc512Data(
    "\x00\x00\x00\xd6\x28\x01\xaf\x13\x10\x6a\x59\x5d\x75\x95\x52\xe6\xa8\x70\xd3\xbf\xf1\xa5\x1f\xff"
    "\x6d\x7e\x78\x7c\x98\x50\xb4\x9e\x6f\x64\x3b\x9a\xec\xed\x98\x11\x4b\x69\x40\x00\x02\x34\x00\x03"
    "\x84\x00\x1c\xc0\x00\x00\x03\x02\x72\xa3\x02\x29\x6d\x28\x00\x00\x46\x80\x00\x94\x00\x05\x50\x00"
    "\x00\x03\x00\x00\x03\x00\x00\x03\x00\x5f\x40\x93\x00\x00\xc7\x00\x07\x30\x00\x00\x03\x00\x00\x03"
    "\x00\x00\x03\x00\x00\x03\x00\x00\x03\x01\xb5\x87\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03"
    "\x00\x00\x03\x00\x00\x03\x00\x00\x03\x01\x0d\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00"
    "\x00\x03\x00\x00\x03\x00\x00\x03\x01\xd9\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00"
    "\x03\x00\x00\x03\x00\x00\x5b\xc0\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00"
    "\x00\x03\x00\x03\xda\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00\x00\x03\x00"
    "\x0c\xc8",
    218);
// A 16 x 16 AV1 picture: its configuration box and its data.
inline const std::string kAv1Config("\x00\x00\x00\x0c\x61\x76\x31\x43\x81\x00\x0c\x00", 12);
inline const std::string kAv1Data(
    "\x12\x00\x0a\x09\x18\x0c\xff\xd8\x20\x40\x40\xd0\x80\x32\x10\x18\x00\x0a\x28\xa2\x84\x00\x00\xa8"
    "\x6a\x89\x48\x27\xe1\x44\x80",
    31);

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

inline std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}
inline std::string full_box(const std::string& type, uint8_t version, const std::string& body, uint8_t flags = 0) {
  return box(type, std::string(1, static_cast<char>(version)) + std::string(2, '\0') + static_cast<char>(flags) + body);
}

// The whole top-level box of `type` in the file `bytes`; empty when there
// is none.
inline std::string top_level_box(const std::string& bytes, const std::string& type) {
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const size_t size = static_cast<size_t>(static_cast<unsigned char>(bytes[at])) << 24 |
                        static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                        static_cast<size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                        static_cast<size_t>(static_cast<unsigned char>(bytes[at + 3]));
    if (size < 8) return "";
    if (bytes.compare(at + 4, 4, type) == 0) return bytes.substr(at, size);
    at += size;
  }
  return "";
}

// The size of the file's primary picture, as its image spatial extents
// ("ispe") give it; 0 x 0 when they cannot be found. Version 0 boxes only,
// as libheif writes them.
inline std::pair<uint32_t, uint32_t> primary_size(const std::string& file) {
  const auto u = [](const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
  };
  // The children of the box whose body is `body`, from `at`: type -> body.
  const auto children = [&](const std::string& body, size_t at) {
    std::vector<std::pair<std::string, std::string>> out;
    while (at + 8 <= body.size()) {
      const uint32_t size = u(body, at, 4);
      if (size < 8 || at + size > body.size()) break;
      out.emplace_back(body.substr(at + 4, 4), body.substr(at + 8, size - 8));
      at += size;
    }
    return out;
  };
  const auto find = [](const auto& boxes, const std::string& type) {
    for (const auto& [t, body] : boxes)
      if (t == type) return body;
    return std::string();
  };
  try {
    const std::string meta = top_level_box(file, "meta");
    if (meta.size() < 12) return {0, 0};
    const auto in_meta = children(meta, 12);
    const uint32_t primary = u(find(in_meta, "pitm"), 4, 2);
    const auto in_iprp = children(find(in_meta, "iprp"), 0);
    const auto properties = children(find(in_iprp, "ipco"), 0);
    const std::string ipma = find(in_iprp, "ipma");
    const uint32_t entries = u(ipma, 4, 4);
    for (size_t at = 8, e = 0; e < entries; ++e) {
      const uint32_t id = u(ipma, at, 2);
      const uint32_t count = u(ipma, at + 2, 1);
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t index = u(ipma, at + 3 + k, 1) & 0x7f;
        if (id == primary && index > 0 && properties.at(index - 1).first == "ispe") {
          const std::string& ispe = properties.at(index - 1).second;
          return {u(ispe, 4, 4), u(ispe, 8, 4)};
        }
      }
      at += 3 + count;
    }
  } catch (const std::out_of_range&) {
  }
  return {0, 0};
}

// A property of an item's besides its configuration, extents and auxiliary
// type: its box, and whether the item marks it essential.
struct Property {
  std::string box;
  bool essential = true;
};

struct Item {
  uint32_t id;
  std::string type;        // "hvc1", "av01", "grid", "iden", "Exif", ...
  uint32_t width, height;  // its image spatial extents ("ispe"); none when 0 x 0
  std::string data;        // what the file holds for it
  std::string config;      // its decoder configuration box, if it has one
  std::string aux_type;    // what it is to another picture (its auxC), if anything
  // Where its location ("iloc") says its data lies: 0 in the file, 1 in the
  // metadata's own data box ("idat"), 2 in another item.
  int construction = 0;
  bool split = false;  // its data given as two extents, one after the other
  // Its other properties, listed before its configuration and extents, and
  // after them.
  std::vector<Property> first = {}, then = {};
};

inline Item hevc(uint32_t id) { return {id, "hvc1", 64, 64, kHevcData, kHevcConfig, ""}; }

namespace detail {

// An HEVC unit's bits as '0' and '1', after its two bytes of header and
// without the bytes that keep it from looking like a start code.
inline std::string payload_bits(const std::string& unit) {
  std::string bits;
  int zeros = 0;
  for (size_t i = 2; i < unit.size(); ++i) {
    const auto b = static_cast<unsigned char>(unit[i]);
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    for (int k = 7; k >= 0; --k) bits += (b >> k & 1) ? '1' : '0';
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return bits;
}

// `header` and the payload `bits` as a unit, its trailing bits made again
// and a 3 put after each pair of zero bytes before a byte under 4.
inline std::string unit_of(const std::string& header, std::string bits) {
  bits.erase(bits.find_last_of('1'));  // the stop bit and the zeros after it
  bits += '1';
  bits.append((8 - bits.size() % 8) % 8, '0');
  std::string unit = header;
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    const auto b = static_cast<unsigned char>(std::stoi(bits.substr(i, 8), nullptr, 2));
    if (zeros >= 2 && b <= 3) {
      unit += '\3';
      zeros = 0;
    }
    unit += static_cast<char>(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return unit;
}

// An unsigned Exp-Golomb number's bits.
inline std::string exp_golomb(uint32_t v) {
  std::string bits;
  for (uint64_t n = uint64_t{v} + 1; n != 0; n >>= 1) bits.insert(bits.begin(), (n & 1) ? '1' : '0');
  return std::string(bits.size() - 1, '0') + bits;
}

// The bits of an Exp-Golomb number at `at` of `bits`: where it ends.
inline size_t past_exp_golomb(const std::string& bits, size_t at) {
  const size_t zeros = bits.find('1', at) - at;
  return at + 2 * zeros + 1;
}

}  // namespace detail

// The sequence parameter set of the 64 x 64 picture, made to say that the
// picture is coded at `width` + `crop` x `height` + `crop` and cropped to
// `width` x `height` (`crop` even).
inline std::string hevc_sps(uint32_t width, uint32_t height, uint32_t crop = 0) {
  const std::string unit = kHevcConfig.substr(8 + 23 + 3 + 2 + 0x18 + 3 + 2, 0x2a);
  const std::string bits = detail::payload_bits(unit);
  // Its parameter set ids, sub-layers and general profile and level; then
  // its id and its chroma format (4:2:0) before the size, and the window.
  size_t at = 4 + 3 + 1 + 96;
  at = detail::past_exp_golomb(bits, detail::past_exp_golomb(bits, at));
  size_t end = detail::past_exp_golomb(bits, detail::past_exp_golomb(bits, at));
  if (bits[end++] == '1')
    for (int k = 0; k < 4; ++k) end = detail::past_exp_golomb(bits, end);
  std::string size = detail::exp_golomb(width + crop) + detail::exp_golomb(height + crop);
  size += crop == 0 ? "0"
                    : "1" + detail::exp_golomb(0) + detail::exp_golomb(crop / 2) + detail::exp_golomb(0) +
                          detail::exp_golomb(crop / 2);
  return detail::unit_of(unit.substr(0, 2), bits.substr(0, at) + size + bits.substr(end));
}

// The 64 x 64 picture's configuration, its sequence parameter set `sps`.
inline std::string hevc_config(const std::string& sps) {
  const size_t sps_at = 8 + 23 + 3 + 2 + 0x18 + 3;
  std::string body = kHevcConfig.substr(8, sps_at - 8) + be16(static_cast<uint32_t>(sps.size())) + sps +
                     kHevcConfig.substr(sps_at + 2 + 0x2a);
  return be32(static_cast<uint32_t>(8 + body.size())) + "hvcC" + body;
}

// An HEVC picture whose extents and parameters say `width` x `height`,
// whatever its data: read only to be refused.
inline Item hevc_saying(uint32_t id, uint32_t width, uint32_t height) {
  return {id, "hvc1", width, height, kHevcData, hevc_config(hevc_sps(width, height)), ""};
}
inline Item av1(uint32_t id) { return {id, "av01", 16, 16, kAv1Data, kAv1Config, ""}; }
// A grid of `rows` × `columns` tiles, `width` × `height` in all, its size
// given in 32 bits, or in 16 when `wide` is false.
inline Item grid(uint32_t id, unsigned rows, unsigned columns, uint32_t width, uint32_t height, bool wide = true) {
  const std::string size = wide ? be32(width) + be32(height) : be16(width) + be16(height);
  const std::string data =
      std::string{'\0', static_cast<char>(wide), static_cast<char>(rows - 1), static_cast<char>(columns - 1)} + size;
  return {id, "grid", width, height, data, "", ""};
}
// An overlay of `width` × `height` (in 16 bits, or 32 when `wide`), its
// inputs' corners at `corners`, on a white canvas.
inline Item overlay(uint32_t id, uint32_t width, uint32_t height,
                    const std::vector<std::pair<int32_t, int32_t>>& corners, bool wide = false) {
  const auto field = [&](uint32_t v) { return wide ? be32(v) : be16(v); };
  std::string data = std::string{'\0', static_cast<char>(wide)} + std::string(8, '\xff') + field(width) + field(height);
  for (const auto& [x, y] : corners) data += field(static_cast<uint32_t>(x)) + field(static_cast<uint32_t>(y));
  return {id, "iovl", width, height, data, "", ""};
}
inline Item hevc_512(uint32_t id) { return {id, "hvc1", 512, 512, kHevc512Data, kHevc512Config, ""}; }
inline Item alpha_of(Item picture) {
  picture.aux_type = std::string("urn:mpeg:hevc:2015:auxid:1") + '\0';
  return picture;
}

// A number as a clean aperture holds it: a numerator and a denominator.
struct Ratio {
  uint32_t n, d = 1;
};

// A clean aperture ("clap"): a window `width` × `height` whose centre is
// `x`, `y` from the picture's. An offset's numerator is signed: -1 is
// 0xffffffff.
inline std::string clap(Ratio width, Ratio height, Ratio x = {0}, Ratio y = {0}) {
  std::string body;
  for (const Ratio& r : {width, height, x, y}) body += be32(r.n) + be32(r.d);
  return box("clap", body);
}
// A rotation ("irot") of `degrees` anticlockwise, a multiple of 90.
inline std::string irot(unsigned degrees) { return box("irot", std::string(1, static_cast<char>(degrees / 90))); }
// A mirror ("imir") about the vertical axis (0) or the horizontal (1).
inline std::string imir(unsigned axis) { return box("imir", std::string(1, static_cast<char>(axis))); }

struct Reference {
  std::string type;  // "dimg": `from` is made of `to`; "auxl": `from` goes with `to`
  uint32_t from;
  std::vector<uint32_t> to;
};

struct File {
  std::string major = "heic";
  std::vector<std::string> compatible{"mif1", "heic"};
  uint32_t primary = 1;
  std::vector<Item> items{hevc(1)};
  std::vector<Reference> references;
  std::string meta_padding;      // bytes of a free box inside the metadata box
  std::string after;             // top-level boxes after the picture's data
  bool large_data_size = false;  // the data box's size in 64 bits
};

// A `width` × `height` HEVC picture (a flat square each 512 pixels), small on
// disk: a grid of tiles, each an item of its own, as a decoder refuses one
// item referred to many times.
inline File tiled(uint32_t width, uint32_t height) {
  const unsigned columns = (width + 511) / 512, rows = (height + 511) / 512;
  File f;
  f.items = {grid(1, rows, columns, width, height)};
  Reference tiles{"dimg", 1, {}};
  for (uint32_t k = 0; k < rows * columns; ++k) {
    f.items.push_back(hevc_512(2 + k));
    tiles.to.push_back(2 + k);
  }
  f.references = {tiles};
  return f;
}

// The HEVC picture of a HEIC that libheif wrote, as item `id`: its
// configuration and extents, and its data, which is the whole of the file's
// data box. Throws when the file is not of that shape.
inline Item hevc_of(const std::string& heic, uint32_t id) {
  const auto [width, height] = primary_size(heic);
  const std::string meta = top_level_box(heic, "meta"), data = top_level_box(heic, "mdat");
  const size_t config = meta.find("hvcC");
  if (width == 0 || config == std::string::npos || config < 4 || data.size() <= 8)
    throw std::runtime_error("not a HEIC of one HEVC picture");
  size_t size = 0;
  for (size_t i = config - 4; i < config; ++i) size = size << 8 | static_cast<unsigned char>(meta[i]);
  return {id, "hvc1", width, height, data.substr(8), meta.substr(config - 4, size), ""};
}

// The file's bytes: file type, metadata (handler, primary item, locations,
// item infos, properties, references), then the items' data.
inline std::string bytes(const File& f) {
  std::string brands;
  for (const auto& b : f.compatible) brands += b;
  const std::string file_type = box("ftyp", f.major + be32(0) + brands);
  std::string data, idat;
  bool constructed = false;
  for (const auto& item : f.items) {
    (item.construction == 1 ? idat : data) += item.data;
    constructed |= item.construction != 0;
  }
  const uint8_t version = constructed ? 1 : 0;  // the first with a construction method
  const auto meta = [&](uint32_t data_at) {
    std::string locations, infos, associations;
    uint32_t offset = data_at, idat_at = 0, with_data = 0;
    // Each property once, however many items share it: an index has 7 bits.
    std::vector<std::string> properties;
    const auto property = [&](const std::string& b, bool essential) {
      auto at = std::find(properties.begin(), properties.end(), b);
      if (at == properties.end()) at = properties.insert(at, b);
      return static_cast<char>((essential ? 0x80 : 0) | (at - properties.begin() + 1));
    };
    for (const auto& item : f.items) {
      // What another picture is made of is not a picture of its own.
      bool hidden = false;
      for (const auto& r : f.references)
        hidden |= r.type == "dimg" && std::find(r.to.begin(), r.to.end(), item.id) != r.to.end();
      infos += full_box("infe", 2, be16(item.id) + be16(0) + item.type + '\0', hidden);
      std::string mine;
      for (const auto& p : item.first) mine += property(p.box, p.essential);
      if (!item.config.empty()) {
        mine += property(item.config, true);
      }
      if (item.width != 0 || item.height != 0) {
        mine += property(full_box("ispe", 0, be32(item.width) + be32(item.height)), false);
      }
      if (!item.aux_type.empty()) {
        mine += property(full_box("auxC", 0, item.aux_type), true);
      }
      for (const auto& p : item.then) mine += property(p.box, p.essential);
      associations += be16(item.id) + static_cast<char>(mine.size()) + mine;
      if (item.data.empty()) continue;
      ++with_data;
      uint32_t& at = item.construction == 1 ? idat_at : offset;
      const uint32_t size = static_cast<uint32_t>(item.data.size()), first = item.split ? size / 2 : size;
      locations += be16(item.id);
      if (version == 1) locations += be16(static_cast<uint32_t>(item.construction));
      locations += be16(0) + be16(item.split ? 2 : 1) + be32(item.construction == 2 ? 0 : at) + be32(first);
      if (item.split) locations += be32(at + first) + be32(size - first);
      at += size;
    }
    std::string references;
    for (const auto& r : f.references) {
      std::string to;
      for (const auto id : r.to) to += be16(id);
      references += box(r.type, be16(r.from) + be16(static_cast<uint32_t>(r.to.size())) + to);
    }
    std::string body = full_box("hdlr", 0, be32(0) + "pict" + std::string(12, '\0') + '\0') +
                       full_box("pitm", 0, be16(f.primary)) +
                       full_box("iloc", version, std::string("\x44\x00", 2) + be16(with_data) + locations) +
                       full_box("iinf", 0, be16(static_cast<uint32_t>(f.items.size())) + infos) +
                       box("iprp", box("ipco", std::accumulate(properties.begin(), properties.end(), std::string())) +
                                       full_box("ipma", 0, be32(static_cast<uint32_t>(f.items.size())) + associations));
    if (!f.references.empty()) body += full_box("iref", 0, references);
    if (!idat.empty()) body += box("idat", idat);
    if (!f.meta_padding.empty()) body += box("free", f.meta_padding);
    return full_box("meta", 0, body);
  };
  const uint32_t header = f.large_data_size ? 16 : 8;
  const uint32_t data_at = static_cast<uint32_t>(file_type.size() + meta(0).size() + header);
  const std::string data_box = f.large_data_size
                                   ? be32(1) + "mdat" + be32(0) + be32(static_cast<uint32_t>(16 + data.size())) + data
                                   : box("mdat", data);
  return file_type + meta(data_at) + data_box + f.after;
}

}  // namespace heif_support
