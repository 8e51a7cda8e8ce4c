// The picture kinds sips reads, told from a file's bytes. GraphicsMagick
// picks its reader from the content and has readers that run Ghostscript
// (PostScript, EPS, PDF), fetch other files (SVG, MVG) or hand the file to
// other programs; so the kind is decided here and its reader named.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/mac/mac.h"
#include "platform/linux/picture_file.h"

namespace velk_mac {

using platform::picture_file::read_at;

namespace {

// Enough of a file for every kind's mark.
constexpr size_t kHead = 4096;

uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

std::optional<std::string_view> picture_coder(int fd) {
  const std::string head = read_at(fd, 0, kHead);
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
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp" && heif_of_hevc(fd)) return "HEIF";
  return std::nullopt;
}

}  // namespace velk_mac
