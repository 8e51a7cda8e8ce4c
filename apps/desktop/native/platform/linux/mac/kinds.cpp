// The picture kinds sips reads, told from a file's first bytes. GraphicsMagick
// picks its reader from the content and has readers that run Ghostscript
// (PostScript, EPS, PDF), fetch other files (SVG, MVG) or hand the file to
// other programs; so the kind is decided here and its reader named.
#include <array>
#include <cstdint>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

// HEIF brands of HEVC pictures and sequences, and the general image brands.
// AVIF (avif, avis) is not among them, nor is any other codec's brand.
constexpr std::array<std::string_view, 10> kHeifBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                          "hevx", "hevm", "hevs", "mif1", "msf1"};
constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view brand) {
  for (const auto b : list)
    if (b == brand) return true;
  return false;
}

uint32_t be32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// An ISO box "ftyp" first, whose major brand is a HEIF one and none of whose
// brands is AVIF's.
bool heif(std::string_view head) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return false;
  const uint32_t size = be32(head, 0);
  if (size < 16 || size % 4 != 0) return false;
  const std::string_view box = head.substr(0, std::min<size_t>(size, head.size()));
  if (!among(kHeifBrands, box.substr(8, 4))) return false;
  for (size_t at = 16; at + 4 <= box.size(); at += 4)
    if (among(kAvifBrands, box.substr(at, 4))) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> picture_coder(std::string_view head) {
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "PNG";
  if (head.starts_with("\xff\xd8\xff")) return "JPEG";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "GIF";
  // Classic and big TIFF, either byte order.
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)) ||
      head.starts_with(std::string_view("II+\0", 4)) || head.starts_with(std::string_view("MM\0+", 4)))
    return "TIFF";
  // A Windows bitmap: "BM", then one of the known sizes of the header that
  // follows the file's own.
  if (head.starts_with("BM") && head.size() >= 18) {
    switch (le32(head, 14)) {
      case 12:
      case 16:
      case 40:
      case 52:
      case 56:
      case 64:
      case 108:
      case 124: return "BMP";
      default: break;
    }
  }
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "WEBP";
  if (heif(head)) return "HEIF";
  return std::nullopt;
}

}  // namespace velk_mac
