// A HEIF file whose picture is HEVC's alone, told from its boxes, and
// decoded at no size the caps do not see. The caps see each picture's image
// spatial extents ("ispe"); a decoder makes a grid's or an overlay's canvas
// at the size its data declares, and an HEVC picture at the size its
// sequence parameter set ("SPS") gives: each must say what the extents say.
// A reader then takes the size libheif reports, which its rotation ("irot")
// and clean aperture ("clap") change, and reads that much of what libheif
// decoded: the two must agree.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/mac/clean_aperture.h"
#include "platform/linux/mac/mac.h"
#include "platform/linux/picture_file.h"

namespace velk_mac {

using platform::picture_file::read_at;

namespace {

// HEIF brands of HEVC pictures and sequences, and the general image brands.
// AVIF (avif, avis) is not among them, nor is any other codec's brand.
constexpr std::array<std::string_view, 10> kHeifBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                          "hevx", "hevm", "hevs", "mif1", "msf1"};
constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};
// A picture's item types whose decoding is HEVC's alone: HEVC itself, and
// the pictures derived from others (tiles, a copy, an overlay).
constexpr std::array<std::string_view, 3> kDerived = {"grid", "iden", "iovl"};
// Items that describe a picture and are no picture themselves.
constexpr std::array<std::string_view, 2> kMetadata = {"Exif", "mime"};

// A HEIF's file-type and metadata boxes hold brands and item tables, a few
// KB even for a picture of many tiles; larger ones are not read.
constexpr uint64_t kLargestFileType = 64 << 10, kLargestMeta = 64 << 10;
constexpr int kMostTopLevelBoxes = 1024;
// The units of HEVC data walked for their parameter sets, in all the
// pictures of a file: a tile has a few.
constexpr int kMostUnits = 1 << 16;
// An HEVC picture is coded in blocks of up to 64 pixels a side, and cropped
// to its size: no more than that is cropped.
constexpr uint64_t kLargestCrop = 64;

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (const auto b : list)
    if (b == s) return true;
  return false;
}

uint32_t be16(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1]));
}

uint32_t be32(std::string_view s, size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }

// An unsigned number of `size` bytes (0, 4 or 8) at `at` of `s`, where the
// caller has checked that they are there.
uint64_t be(std::string_view s, size_t at, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Box {
  std::string_view type, body;
};

// The boxes that fill `body` one after another; nothing when one does not
// fit, or gives its size in 64 bits or as "to the end".
std::optional<std::vector<Box>> boxes_in(std::string_view body) {
  std::vector<Box> out;
  for (size_t at = 0; at < body.size();) {
    if (body.size() - at < 8) return std::nullopt;
    const uint32_t size = be32(body, at);
    if (size < 8 || size > body.size() - at) return std::nullopt;
    out.push_back({body.substr(at + 4, 4), body.substr(at + 8, size - 8)});
    at += size;
  }
  return out;
}

// The body of the box of `type` among `boxes`, when there is one.
std::optional<std::string_view> find(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes)
    if (b.type == type) return b.body;
  return std::nullopt;
}

// The file-type and metadata boxes of the ISO file open at `fd`: the first
// box the one, and one of each, within their sizes. A top-level box is
// never read further than its header otherwise.
std::optional<std::pair<std::string, std::string>> file_type_and_meta(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<std::string> file_type, meta;
  uint64_t at = 0;
  for (int count = 0; size - at >= 8; ++count) {
    if (count == kMostTopLevelBoxes) return std::nullopt;
    const std::string header = read_at(fd, at, 8);
    if (header.size() < 8) return std::nullopt;
    uint64_t box_size = be32(header, 0);
    const std::string_view type = std::string_view(header).substr(4, 4);
    if (box_size == 0) box_size = size - at;                        // the last box, to the end of the file
    if (box_size < 8 || box_size > size - at) return std::nullopt;  // 1: a 64-bit size
    if ((at == 0) != (type == "ftyp")) return std::nullopt;
    if (type == "ftyp" || type == "meta") {
      auto& slot = type == "ftyp" ? file_type : meta;
      if (slot || box_size > (type == "ftyp" ? kLargestFileType : kLargestMeta)) return std::nullopt;
      slot = read_at(fd, at + 8, box_size - 8);
      if (slot->size() != box_size - 8) return std::nullopt;
    }
    at += box_size;
  }
  if (!file_type || !meta) return std::nullopt;
  return std::pair{std::move(*file_type), std::move(*meta)};
}

// A major brand of HEIF's and no brand of AVIF's.
bool heif_brands(std::string_view body) {
  if (body.size() < 8 || body.size() % 4 != 0 || !among(kHeifBrands, body.substr(0, 4))) return false;
  for (size_t at = 8; at < body.size(); at += 4)
    if (among(kAvifBrands, body.substr(at, 4))) return false;
  return true;
}

struct Size {
  uint64_t width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Where an item's data lies: `length` bytes at `offset` in the file, or in
// the metadata's own data box.
struct Location {
  bool in_idat = false;
  uint64_t offset = 0, length = 0;
};

// What changes the size of an item's picture, in the order its properties
// are listed: its extents, where libheif starts to report a size (it reports
// no change listed before them, and decodes every one); a rotation, of a
// quarter or three quarters of a turn when `quarter`; a crop to `window`.
// A mirror ("imir") changes no size.
struct Step {
  enum Kind { extents, turn, crop } kind;
  bool quarter = false;
  CleanAperture window{};
};

struct Items {
  uint32_t primary = 0;
  std::map<uint32_t, std::string_view> types;
  std::map<uint32_t, Size> sizes;                // each picture's image spatial extents ("ispe")
  std::map<uint32_t, std::string_view> configs;  // each HEVC picture's configuration ("hvcC")
  std::map<uint32_t, std::vector<Step>> steps;
  std::map<uint32_t, Location> locations;    // each item's data that has one
  std::multimap<uint32_t, uint32_t> inputs;  // a derived picture: its inputs ("dimg"), in order
  // A picture: the items that refer to it as its thumbnail ("thmb"), its
  // alpha or depth ("auxl") or what describes it ("cdsc").
  std::multimap<uint32_t, uint32_t> referrers;
  std::optional<std::string_view> idat;
};

// The item locations ("iloc"). Each item has at most one extent, in the
// file or the metadata's data box: its data is then what a reader of it
// reads, whichever way a reader would join extents or follow another
// item's.
bool read_locations(std::string_view iloc, Items& items) {
  if (iloc.size() < 6) return false;
  const unsigned version = static_cast<unsigned char>(iloc[0]);
  const unsigned offset_size = static_cast<unsigned char>(iloc[4]) >> 4,
                 length_size = static_cast<unsigned char>(iloc[4]) & 15,
                 base_size = static_cast<unsigned char>(iloc[5]) >> 4,
                 index_size = version >= 1 ? static_cast<unsigned char>(iloc[5]) & 15 : 0;
  const auto sound = [](unsigned n) { return n == 0 || n == 4 || n == 8; };
  if (version > 2 || !sound(offset_size) || !sound(length_size) || !sound(base_size) || !sound(index_size))
    return false;
  const unsigned id_size = version == 2 ? 4 : 2;
  size_t at = 6;
  const auto take = [&](unsigned n, uint64_t& v) {
    if (iloc.size() - at < n) return false;
    v = be(iloc, at, n);
    at += n;
    return true;
  };
  uint64_t count = 0;
  if (!take(id_size, count)) return false;
  std::set<uint64_t> listed;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
    if (!take(id_size, id) || (version >= 1 && !take(2, method)) || !take(2, reference) || !take(base_size, base) ||
        !take(2, extents) || !listed.insert(id).second)
      return false;
    // 1: in the data box; 2: in another item's data, refused. Data in
    // another file (a data reference) is not read either.
    method &= 15;
    if (method > 1 || reference != 0 || extents > 1) return false;
    Location where{method == 1, base, 0};
    if (extents == 1) {
      uint64_t index = 0, offset = 0;
      if (!take(index_size, index) || !take(offset_size, offset) || !take(length_size, where.length)) return false;
      if (offset > UINT64_MAX - base) return false;
      where.offset += offset;
      items.locations.emplace(static_cast<uint32_t>(id), where);
    }
  }
  return true;
}

// Each item's image spatial extents ("ispe"), HEVC configuration ("hvcC"),
// rotation ("irot") and clean aperture ("clap"), from the item properties
// ("iprp"): one container of properties and one table of which item has
// which, in order. Readers differ on which of two of one kind counts, or
// whether a second counts at all: a second is refused. Whether a property is
// marked essential changes nothing: libheif applies each it knows.
bool read_properties(std::string_view iprp, Items& items) {
  const auto children = boxes_in(iprp);
  if (!children) return false;
  for (const std::string_view type : {"ipco", "ipma"})
    if (std::count_if(children->begin(), children->end(), [&](const Box& b) { return b.type == type; }) != 1)
      return false;
  const auto properties = boxes_in(*find(*children, "ipco"));
  const std::string_view ipma = *find(*children, "ipma");
  if (!properties || ipma.size() < 8) return false;
  const unsigned id_size = ipma[0] == 0 ? 2 : 4, index_size = (ipma[3] & 1) ? 2 : 1;
  std::set<uint32_t> listed;
  size_t at = 8;
  for (uint32_t e = 0, entries = be32(ipma, 4); e < entries; ++e) {
    if (ipma.size() - at < id_size + 1) return false;
    const uint32_t id = static_cast<uint32_t>(be(ipma, at, id_size));
    const size_t count = static_cast<unsigned char>(ipma[at + id_size]);
    at += id_size + 1;
    if (!listed.insert(id).second || ipma.size() - at < count * index_size) return false;
    auto& steps = items.steps[id];
    const auto listed_before = [&](Step::Kind kind) {
      return std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.kind == kind; });
    };
    for (size_t k = 0; k < count; ++k, at += index_size) {
      const uint64_t index = be(ipma, at, index_size) & (index_size == 2 ? 0x7fff : 0x7f);
      if (index == 0) continue;
      if (index > properties->size()) return false;
      const Box& p = (*properties)[index - 1];
      if (p.type == "ispe") {
        if (p.body.size() != 12 || p.body[0] != 0) return false;
        if (!items.sizes.emplace(id, Size{be32(p.body, 4), be32(p.body, 8)}).second) return false;
        steps.push_back({Step::extents});
      } else if (p.type == "hvcC") {
        if (!items.configs.emplace(id, p.body).second) return false;
      } else if (p.type == "irot") {
        if (p.body.size() != 1 || listed_before(Step::turn)) return false;
        steps.push_back({Step::turn, (p.body[0] & 1) != 0});
      } else if (p.type == "clap") {
        const auto window = read_clean_aperture(p.body);
        if (!window || listed_before(Step::crop)) return false;
        steps.push_back({Step::crop, false, *window});
      }
    }
  }
  return true;
}

// The items of a metadata box's body: its primary, each item's type, size
// and data's place, and which items are made from or go with which.
std::optional<Items> items_of(std::string_view meta) {
  if (meta.size() < 4) return std::nullopt;
  const auto children = boxes_in(meta.substr(4));
  if (!children) return std::nullopt;
  // Readers differ on which of two such boxes counts: a second is refused.
  for (const std::string_view type : {"pitm", "iinf", "iref", "iloc", "iprp", "idat"})
    if (std::count_if(children->begin(), children->end(), [&](const Box& b) { return b.type == type; }) > 1)
      return std::nullopt;
  const auto pitm = find(*children, "pitm"), iinf = find(*children, "iinf");
  if (!pitm || !iinf) return std::nullopt;
  Items items;
  items.idat = find(*children, "idat");
  if (const auto iloc = find(*children, "iloc"); iloc && !read_locations(*iloc, items)) return std::nullopt;
  if (const auto iprp = find(*children, "iprp"); iprp && !read_properties(*iprp, items)) return std::nullopt;

  const size_t pitm_id = pitm->size() >= 4 && (*pitm)[0] == 0 ? 2 : 4;
  if (pitm->size() < 4 + pitm_id) return std::nullopt;
  items.primary = pitm_id == 2 ? be16(*pitm, 4) : be32(*pitm, 4);

  if (iinf->size() < 4) return std::nullopt;
  const size_t count_size = (*iinf)[0] == 0 ? 2 : 4;
  if (iinf->size() < 4 + count_size) return std::nullopt;
  const auto entries = boxes_in(iinf->substr(4 + count_size));
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.type != "infe") continue;
    if (e.body.size() < 6) return std::nullopt;
    const unsigned version = static_cast<unsigned char>(e.body[0]);
    // Before version 2 an item has no type, which no decoder takes.
    const size_t id_size = version <= 2 ? 2 : 4;
    if (e.body.size() < 4 + id_size) return std::nullopt;
    const uint32_t id = id_size == 2 ? be16(e.body, 4) : be32(e.body, 4);
    std::string_view type;
    if (version >= 2) {
      const size_t type_at = 4 + id_size + 2;
      if (e.body.size() < type_at + 4) return std::nullopt;
      type = e.body.substr(type_at, 4);
    }
    if (!items.types.emplace(id, type).second) return std::nullopt;
  }

  if (const auto iref = find(*children, "iref")) {
    if (iref->size() < 4) return std::nullopt;
    const size_t id_size = (*iref)[0] == 0 ? 2 : 4;
    const auto id_at = [&](size_t at) { return id_size == 2 ? be16(*iref, at) : be32(*iref, at); };
    std::set<uint32_t> derived;
    // Each reference is read as its count says, whatever its box's size:
    // the two must agree.
    for (size_t at = 4; at < iref->size();) {
      if (iref->size() - at < 8 + id_size + 2) return std::nullopt;
      const std::string_view type = iref->substr(at + 4, 4);
      const uint32_t from = id_at(at + 8);
      const size_t count = be16(*iref, at + 8 + id_size);
      const uint64_t size = 8 + id_size + 2 + count * id_size;
      if (type == "uuid" || be32(*iref, at) != size || size > iref->size() - at) return std::nullopt;
      // A second list of one picture's inputs would be read by one reader
      // and not by another.
      if (type == "dimg" && !derived.insert(from).second) return std::nullopt;
      for (size_t k = 0; k < count; ++k) {
        const uint32_t to = id_at(at + 8 + id_size + 2 + k * id_size);
        if (to == from) return std::nullopt;
        if (type == "dimg") items.inputs.emplace(from, to);
        if (type == "thmb" || type == "auxl" || type == "cdsc") items.referrers.emplace(to, from);
      }
      at += size;
    }
  }
  return items;
}

bool within_caps(const Size& s) {
  return s.width >= 1 && s.height >= 1 && s.width <= kMostSide && s.height <= kMostSide &&
         s.width * s.height <= kMostPixels;
}

// The size libheif decodes picture `id` at, when that is the size it
// reports for it. Its decoder makes a picture of its extents (which the
// caller has checked), which each rotation turns and each crop cuts, every
// crop's window lying wholly inside the picture it is applied to; a change
// listed before the extents is decoded, and not reported.
std::optional<Size> shown_size(const Items& items, uint32_t id) {
  std::optional<Size> reported;
  Size decoded = items.sizes.at(id);
  const auto steps = items.steps.find(id);
  if (steps == items.steps.end()) return std::nullopt;
  for (const Step& step : steps->second) {
    switch (step.kind) {
      case Step::extents: reported = items.sizes.at(id); break;
      case Step::turn:
        if (!step.quarter) break;
        std::swap(decoded.width, decoded.height);
        if (reported) std::swap(reported->width, reported->height);
        break;
      case Step::crop: {
        const auto cut = cropped_extent(
            step.window, Extent{static_cast<uint32_t>(decoded.width), static_cast<uint32_t>(decoded.height)});
        if (!cut) return std::nullopt;
        decoded = Size{cut->width, cut->height};
        if (reported) {
          const auto said = reported_extent(step.window);
          if (!said) return std::nullopt;
          reported = Size{said->width, said->height};
        }
        break;
      }
    }
  }
  if (reported != decoded) return std::nullopt;
  return decoded;
}

// What is read of a file beyond its metadata: an item's data, in the file
// or the metadata's data box.
class Reader {
 public:
  Reader(int fd, const Items& items) : fd_(fd), items_(items) {}

  // The `n` bytes at `at` of the data at `where`, when they are all there.
  std::optional<std::string> read(const Location& where, uint64_t at, uint64_t n) const {
    if (at > where.length || n > where.length - at) return std::nullopt;
    at += where.offset;
    if (where.in_idat) {
      if (!items_.idat || at > items_.idat->size() || n > items_.idat->size() - at) return std::nullopt;
      return std::string(items_.idat->substr(at, n));
    }
    if (at > UINT64_MAX - n) return std::nullopt;
    std::string data = read_at(fd_, at, n);
    if (data.size() != n) return std::nullopt;
    return data;
  }

  // The data of item `id`, when it is there whole and no longer than
  // `most` bytes; "" when the item has none.
  std::optional<std::string> data_of(uint32_t id, uint64_t most) const {
    const auto where = items_.locations.find(id);
    if (where == items_.locations.end()) return "";
    // A length of 0 is "to the end", which is longer than a derived picture needs.
    if (where->second.length == 0 || where->second.length > most) return std::nullopt;
    return read(where->second, 0, where->second.length);
  }

  // Whether a unit of HEVC data may yet be read.
  bool one_more_unit() { return units_left_-- > 0; }

 private:
  int fd_;
  const Items& items_;
  int units_left_ = kMostUnits;
};

// HEVC's bits, read in turn; a read past the end gives 0 and marks them
// spent.
class Bits {
 public:
  // The payload of `unit` (after its two bytes of header), without the
  // bytes that keep it from looking like a start code.
  explicit Bits(std::string_view unit) {
    int zeros = 0;
    for (size_t i = 2; i < unit.size(); ++i) {
      const auto b = static_cast<unsigned char>(unit[i]);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      bytes_.push_back(static_cast<char>(b));
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  uint64_t u(unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  void skip(unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit();
  }
  // An unsigned Exp-Golomb number: up to 32 bits.
  uint64_t ue() {
    unsigned zeros = 0;
    while (bit() == 0) {
      if (++zeros > 32 || spent_) return spent_ = true, 0;
    }
    return (uint64_t{1} << zeros) - 1 + u(zeros);
  }
  bool spent() const { return spent_; }

 private:
  unsigned bit() {
    if (at_ >= bytes_.size() * 8) return spent_ = true, 0;
    const unsigned b = static_cast<unsigned char>(bytes_[at_ / 8]) >> (7 - at_ % 8) & 1;
    ++at_;
    return b;
  }
  std::string bytes_;
  size_t at_ = 0;
  bool spent_ = false;
};

// Whether the sequence parameter set `unit` has the decoder make a picture
// of `size`: its coded size cropped by its conformance window, and cropped
// by less than a block.
bool sps_of_size(std::string_view unit, const Size& size) {
  Bits bits(unit);
  bits.skip(4);  // its video parameter set
  const unsigned sub_layers = static_cast<unsigned>(bits.u(3));
  bits.skip(1);
  // profile_tier_level: the general profile and level, then which
  // sub-layers give their own.
  bits.skip(96);
  std::vector<std::pair<bool, bool>> given;
  for (unsigned i = 0; i < sub_layers; ++i) {
    const bool profile = bits.u(1) == 1;
    given.emplace_back(profile, bits.u(1) == 1);
  }
  if (sub_layers > 0) bits.skip(2 * (8 - sub_layers));
  for (const auto& [profile, level] : given) {
    if (profile) bits.skip(88);
    if (level) bits.skip(8);
  }
  bits.ue();  // its own id
  const uint64_t chroma = bits.ue();
  const bool separate_planes = chroma == 3 && bits.u(1) == 1;
  const uint64_t width = bits.ue(), height = bits.ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (bits.u(1) == 1) {
    left = bits.ue();
    right = bits.ue();
    top = bits.ue();
    bottom = bits.ue();
  }
  if (bits.spent() || chroma > 3) return false;
  // The window is given in units of the chroma planes' samples.
  const uint64_t across = (chroma == 1 || chroma == 2) && !separate_planes ? 2 : 1;
  const uint64_t down = chroma == 1 && !separate_planes ? 2 : 1;
  const uint64_t crop_width = across * (left + right), crop_height = down * (top + bottom);
  return crop_width < kLargestCrop && crop_height < kLargestCrop && width >= crop_width && height >= crop_height &&
         Size{width - crop_width, height - crop_height} == size;
}

// A unit's type, from its header.
unsigned unit_type(std::string_view unit) { return static_cast<unsigned char>(unit[0]) >> 1 & 63; }
constexpr unsigned kSps = 33;

// Whether HEVC picture `id` is decoded at the size of its extents: every
// sequence parameter set in its configuration gives that size, and its data
// holds none (which the decoder would take in place of the configuration's,
// and reads memory it never set when one comes again). The decoder reads
// the data as units each after its length in 4 bytes, as the configuration
// must say.
bool hevc_sound(Reader& reader, const Items& items, uint32_t id, const Size& size) {
  const auto config = items.configs.find(id);
  const auto where = items.locations.find(id);
  if (config == items.configs.end() || where == items.locations.end() || where->second.length == 0) return false;
  const std::string_view c = config->second;
  if (c.size() < 23 || (c[21] & 3) != 3) return false;
  int sps = 0;
  size_t at = 23;
  for (unsigned array = 0, arrays = static_cast<unsigned char>(c[22]); array < arrays; ++array) {
    if (c.size() - at < 3) return false;
    const unsigned count = be16(c, at + 1);
    at += 3;
    for (unsigned k = 0; k < count; ++k) {
      if (c.size() - at < 2 || c.size() - at - 2 < be16(c, at)) return false;
      const std::string_view unit = c.substr(at + 2, be16(c, at));
      at += 2 + unit.size();
      if (unit.size() < 2) return false;
      if (unit_type(unit) != kSps) continue;
      if (!sps_of_size(unit, size)) return false;
      ++sps;
    }
  }
  if (sps == 0) return false;
  for (uint64_t unit_at = 0; unit_at < where->second.length;) {
    const auto head = reader.read(where->second, unit_at, 6);
    if (!reader.one_more_unit() || !head) return false;
    const uint64_t length = be32(*head, 0);
    if (length < 2 || length > where->second.length - unit_at - 4) return false;
    if (unit_type(std::string_view(*head).substr(4)) == kSps) return false;
    unit_at += 4 + length;
  }
  return true;
}

// Whether derived picture `id` is decoded at the size of its extents,
// which the caps have seen: a grid or an overlay declares its own size in
// its data, and the decoder makes a canvas of that. Its data is exactly
// what its type needs; its inputs are HEVC pictures within the caps; a
// grid's tiles, all shown at one size, cover its canvas, the last row and
// column reaching past it by less than a tile; an overlay's inputs together
// are no larger than the caps (an input may be listed many times, and is
// decoded each time), and none begins outside it on the left or the top.
bool derived_sound(const Reader& reader, const Items& items, uint32_t id, std::string_view type, const Size& own) {
  std::vector<Size> inputs, tiles;
  const auto [first, last] = items.inputs.equal_range(id);
  for (auto i = first; i != last; ++i) {
    const auto input_type = items.types.find(i->second);
    const auto size = items.sizes.find(i->second);
    if (input_type == items.types.end() || input_type->second != "hvc1" || size == items.sizes.end() ||
        !within_caps(size->second))
      return false;
    inputs.push_back(size->second);
    // libheif places each tile after the last at the size it reports.
    const auto shown = shown_size(items, i->second);
    if (!shown) return false;
    tiles.push_back(*shown);
  }
  if (inputs.empty()) return false;
  if (type == "iden") {
    const auto data = reader.data_of(id, 0);
    return data && data->empty() && inputs.size() == 1;
  }
  // Version 0, and flags whose lowest bit makes the sizes 32 bits wide.
  const bool grid = type == "grid";
  const auto data = reader.data_of(id, grid ? 12 : 2 + 8 + 8 + 8 * uint64_t{inputs.size()});
  if (!data || data->size() < 2 || (*data)[0] != 0) return false;
  const unsigned field = ((*data)[1] & 1) ? 4 : 2;
  const size_t size_at = grid ? 4 : 10;
  const size_t needed = size_at + 2 * field + (grid ? 0 : 2 * field * inputs.size());
  if (data->size() != needed) return false;
  const Size declared{be(*data, size_at, field), be(*data, size_at + field, field)};
  if (declared != own) return false;
  if (!grid) {
    // The decoder reads past an input that begins left of or above the
    // canvas: each corner is at 0 or more.
    const uint64_t sign = uint64_t{1} << (8 * field - 1);
    for (size_t at = size_at + 2 * field; at < needed; at += field)
      if (be(*data, at, field) & sign) return false;
    uint64_t pixels = 0;
    for (const Size& s : inputs) pixels += s.width * s.height;
    return pixels <= kMostPixels;
  }
  const uint64_t rows = static_cast<unsigned char>((*data)[2]) + 1u,
                 columns = static_cast<unsigned char>((*data)[3]) + 1u;
  if (tiles.size() != rows * columns) return false;
  const Size tile = tiles.front();
  for (const Size& s : tiles)
    if (s != tile) return false;
  return columns * tile.width >= own.width && (columns - 1) * tile.width < own.width &&
         rows * tile.height >= own.height && (rows - 1) * tile.height < own.height;
}

// Whether the primary picture, and every picture it is made from or that
// comes with it, is HEVC within the caps, decoded at the size the caps
// see: a picture of another codec (AV1 among them) is not decoded. Only a
// derived picture is made from others, and only from HEVC pictures, so no
// picture is made from itself; what comes with a picture is HEVC or
// metadata.
bool hevc_throughout(int fd, const Items& items) {
  Reader reader(fd, items);
  std::vector<uint32_t> todo{items.primary};
  std::set<uint32_t> seen;
  while (!todo.empty()) {
    const uint32_t id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    const auto type = items.types.find(id);
    const auto size = items.sizes.find(id);
    if (type == items.types.end() || size == items.sizes.end() || !within_caps(size->second)) return false;
    if (among(kDerived, type->second)) {
      if (!derived_sound(reader, items, id, type->second, size->second)) return false;
      const auto [from, to] = items.inputs.equal_range(id);
      for (auto i = from; i != to; ++i) todo.push_back(i->second);
    } else if (type->second != "hvc1" || items.inputs.contains(id) || !hevc_sound(reader, items, id, size->second)) {
      return false;
    }
    // Each is decoded at its extents, as checked above, then turned and
    // cropped. (A copy, "iden", never is: libheif reads none without data of
    // its own, which derived_sound refuses.)
    if (!shown_size(items, id)) return false;
    const auto [from, to] = items.referrers.equal_range(id);
    for (auto i = from; i != to; ++i) {
      const auto referrer = items.types.find(i->second);
      if (referrer == items.types.end()) return false;
      if (!among(kMetadata, referrer->second)) todo.push_back(i->second);
    }
  }
  return true;
}

}  // namespace

bool heif_of_hevc(int fd) {
  const auto boxes = file_type_and_meta(fd);
  if (!boxes || !heif_brands(boxes->first)) return false;
  const auto items = items_of(boxes->second);
  return items && hevc_throughout(fd, *items);
}

}  // namespace velk_mac
