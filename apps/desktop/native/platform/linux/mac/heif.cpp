// A HEIF file whose picture is HEVC's alone, told from its boxes.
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

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

// HEIF brands of HEVC pictures and sequences, and the general image brands.
// AVIF (avif, avis) is not among them, nor is any other codec's brand.
constexpr std::array<std::string_view, 10> kHeifBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                          "hevx", "hevm", "hevs", "mif1", "msf1"};
constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};
// A picture's item types whose decoding is HEVC's alone: HEVC itself, and
// the pictures derived from others (tiles, a copy, an overlay).
constexpr std::array<std::string_view, 3> kDerived = {"grid", "iden", "iovl"};

// A HEIF's file-type and metadata boxes hold brands and item tables, a few
// KB even for a picture of many tiles; past these they are not read.
constexpr uint64_t kLargestFileType = 64 << 10, kLargestMeta = 64 << 10;
constexpr int kMostTopLevelBoxes = 1024;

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

struct Items {
  uint32_t primary = 0;
  std::map<uint32_t, std::string_view> types;
  std::multimap<uint32_t, uint32_t> inputs;       // a derived picture: its inputs ("dimg")
  std::multimap<uint32_t, uint32_t> auxiliaries;  // a picture: its alpha or depth ("auxl")
};

// The items of a metadata box's body: its primary, each item's type, and
// which items are made from or go with which.
std::optional<Items> items_of(std::string_view meta) {
  if (meta.size() < 4) return std::nullopt;
  const auto children = boxes_in(meta.substr(4));
  if (!children) return std::nullopt;
  // Readers differ on which of two such boxes counts: a second is refused.
  for (const std::string_view type : {"pitm", "iinf", "iref"})
    if (std::count_if(children->begin(), children->end(), [&](const Box& b) { return b.type == type; }) > 1)
      return std::nullopt;
  const auto pitm = find(*children, "pitm"), iinf = find(*children, "iinf");
  if (!pitm || !iinf) return std::nullopt;
  Items items;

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
    // Each reference is read as its count says, whatever its box's size:
    // the two must agree.
    for (size_t at = 4; at < iref->size();) {
      if (iref->size() - at < 8 + id_size + 2) return std::nullopt;
      const std::string_view type = iref->substr(at + 4, 4);
      const uint32_t from = id_at(at + 8);
      const size_t count = be16(*iref, at + 8 + id_size);
      const uint64_t size = 8 + id_size + 2 + count * id_size;
      if (type == "uuid" || be32(*iref, at) != size || size > iref->size() - at) return std::nullopt;
      for (size_t k = 0; k < count; ++k) {
        const uint32_t to = id_at(at + 8 + id_size + 2 + k * id_size);
        if (type == "dimg") items.inputs.emplace(from, to);
        if (type == "auxl") items.auxiliaries.emplace(to, from);
      }
      at += size;
    }
  }
  return items;
}

// Whether the primary picture, and every picture it is made from or comes
// with, is HEVC: a picture of another codec (AV1 among them) is not decoded.
bool hevc_throughout(const Items& items) {
  std::vector<uint32_t> todo{items.primary};
  std::set<uint32_t> seen;
  while (!todo.empty()) {
    const uint32_t id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    const auto type = items.types.find(id);
    if (type == items.types.end()) return false;
    if (among(kDerived, type->second)) {
      const auto [from, to] = items.inputs.equal_range(id);
      if (from == to) return false;
      for (auto i = from; i != to; ++i) todo.push_back(i->second);
    } else if (type->second != "hvc1") {
      return false;
    }
    const auto [from, to] = items.auxiliaries.equal_range(id);
    for (auto i = from; i != to; ++i) todo.push_back(i->second);
  }
  return true;
}

}  // namespace

bool heif_of_hevc(int fd) {
  const auto boxes = file_type_and_meta(fd);
  if (!boxes || !heif_brands(boxes->first)) return false;
  const auto items = items_of(boxes->second);
  return items && hevc_throughout(*items);
}

}  // namespace velk_mac
