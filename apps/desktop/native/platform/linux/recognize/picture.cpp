// Leptonica reads the picture, libtiff a tiled TIFF.
#include "platform/linux/recognize/picture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/linux/gif_layout.h"
#include "platform/linux/picture_file.h"
#include "platform/linux/recognize/allocations.h"
#include "platform/linux/tiff_file.h"

namespace velk_recognize {

namespace {

using platform::recognition_answer::Refusal;
namespace picture_file = platform::picture_file;
namespace gif = platform::gif;
namespace tiff = platform::tiff;

// Past these a file or a picture is not read: a header may declare any size.
// Recognition's peak is some 7 bytes a pixel, whatever the picture's depth,
// and about one and a half times the decoded picture besides: the two caps
// keep it under about 512 MiB (bench_ocr measures it). A whole 7680 × 4320
// screen in 8-bit RGBA is just under the decoded cap. What a decoder keeps
// beside the pixels (a TIFF's tags, a PNG's text) the caps do not bound: the
// process's memory limit does (main.cpp).
constexpr off_t kLargestFile = 256LL << 20;
constexpr int64_t kMostPixels = 50'000'000;
constexpr int64_t kMostDecodedBytes = 128LL << 20;
// Each tile costs its decoder's start, some 4 µs: a small picture of
// millions of tiny tiles would take minutes. A 7071 × 7071 picture in the
// smallest tiles TIFF names (16 × 16) has some 200,000.
constexpr uint64_t kMostTiles = 1 << 20;
// Enough of a file for every kind that keeps its size at its start.
constexpr uint64_t kHead = 64 << 10;

// What one pixel takes once decoded, from the header: the samples as the file
// keeps them, but never less than the 32 bits that colour is held in (a
// palette is turned into colour for recognition) or the 8-bit grey that
// recognition works on.
int64_t decoded_pixel_bytes(int64_t bits_per_sample, int64_t samples, bool palette) {
  const int64_t kept = std::max<int64_t>(samples, 1) * ((std::max<int64_t>(bits_per_sample, 1) + 7) / 8);
  return std::max<int64_t>(kept, samples > 1 || palette ? 4 : 1);
}

bool too_large(int64_t pixels, int64_t pixel_bytes) {
  return pixels > kMostPixels || pixels > kMostDecodedBytes / pixel_bytes;
}

Decoded refused(Refusal why) { return {nullptr, why}; }

Decoded decoded(PixPtr pix) {
  if (!pix || pixGetWidth(pix.get()) <= 0 || pixGetHeight(pix.get()) <= 0) return refused(Refusal::no_picture);
  return {std::move(pix), Refusal::none};
}

PixPtr decode(const std::string& bytes) {
  return PixPtr(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}

// A tiled TIFF, which Leptonica does not read: libtiff decodes it into a
// picture of 32-bit colour. The tiles are sized too, all of them together
// as one picture, since one may lie far past the picture's edge.
Decoded read_tiles(tiff::File& file) {
  const tiff::Layout& l = file.layout();
  const auto covering = [](uint32_t side, uint32_t tile) { return (uint64_t{side} + tile - 1) / tile * tile; };
  const int64_t pixel_bytes = std::max<int64_t>(4, decoded_pixel_bytes(l.bits_per_sample, l.samples, l.palette));
  const uint64_t across = covering(l.width, l.tile_width), down = covering(l.height, l.tile_height);
  if (across > uint64_t{kMostPixels} || down > uint64_t{kMostPixels} ||
      too_large(static_cast<int64_t>(across * down), pixel_bytes) ||
      across / l.tile_width * (down / l.tile_height) > kMostTiles)
    return refused(Refusal::too_large);
  PixPtr pix(pixCreate(static_cast<l_int32>(l.width), static_cast<l_int32>(l.height), 32));
  if (!pix) return refused(Refusal::too_large);
  l_uint32* words = pixGetData(pix.get());
  if (!file.read_rgba(words)) return refused(Refusal::no_picture);
  // libtiff packs red in the lowest byte, Leptonica in the highest.
  for (l_uint32 *w = words, *end = words + uint64_t{l.width} * l.height; w != end; ++w) *w = __builtin_bswap32(*w);
  pixSetSpp(pix.get(), 3);
  return {std::move(pix), Refusal::none};
}

}  // namespace

Decoded read_picture(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return refused(Refusal::no_picture);
  if (st.st_size > kLargestFile) return refused(Refusal::too_large);
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string head = picture_file::read_at(fd, 0, static_cast<size_t>(std::min<uint64_t>(kHead, size)));
  picture_file::Window window(fd, size);
  if (gif::marked(head)) {
    // Leptonica would decode every frame, for the header too: each is sized
    // here, and only the first is handed on, which is all it reads.
    const auto layout = gif::layout(window);
    if (!layout) return refused(Refusal::no_picture);
    if (too_large(layout->most_pixels, decoded_pixel_bytes(8, 1, true))) return refused(Refusal::too_large);
    const auto first = gif::first_image(fd, *layout);
    if (!first) return refused(Refusal::no_picture);
    return decoded(decode(*first));
  }
  if (tiff::marked(head)) {
    // Tags no reader knows cannot matter to the pixels: neither libtiff here
    // nor Leptonica's reader after reads them.
    tiff::pass_over_unknown_tags(fd, size);
    const auto file = tiff::File::open(fd, size, kMostDecodedBytes);
    if (!file) return refused(Refusal::no_picture);
    const tiff::Layout& l = file->layout();
    if (l.width == 0 || l.height == 0) return refused(Refusal::no_picture);
    if (too_large(int64_t{l.width} * l.height, decoded_pixel_bytes(l.bits_per_sample, l.samples, l.palette)))
      return refused(Refusal::too_large);
    // Its directory alone took all the memory there is (a tag's value may
    // be any size): reading it again to decode it would only take as much.
    if (an_allocation_failed()) return refused(Refusal::no_picture);
    if (l.tile_width != 0) return read_tiles(*file);
  } else if (head.starts_with("\xff\xd8")) {
    const auto frame = picture_file::jpeg_frame(window);
    if (!frame || frame->width == 0 || frame->height == 0) return refused(Refusal::no_picture);
    if (too_large(int64_t{frame->width} * frame->height, decoded_pixel_bytes(8, frame->components, false)))
      return refused(Refusal::too_large);
  } else if (head.starts_with("BM")) {
    // Leptonica decodes a whole bitmap to answer its header. It keeps one
    // bit a pixel as grey, and any more as colour.
    const auto bmp = picture_file::bmp_header(head);
    if (!bmp || bmp->width == 0 || bmp->height == 0) return refused(Refusal::no_picture);
    if (too_large(int64_t{bmp->width} * bmp->height, decoded_pixel_bytes(8, bmp->bits == 1 ? 1 : 3, false)))
      return refused(Refusal::too_large);
  } else {
    // Every other kind keeps its size in its first bytes.
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
    if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(head.data()), head.size(), &format, &w, &h, &bps, &spp,
                         &iscmap) != 0 ||
        w <= 0 || h <= 0)
      return refused(Refusal::no_picture);
    if (too_large(static_cast<int64_t>(w) * h, decoded_pixel_bytes(bps, spp, iscmap != 0)))
      return refused(Refusal::too_large);
  }
  return decoded(decode(picture_file::read_at(fd, 0, size)));
}

}  // namespace velk_recognize
