// Tesseract reads the lines; Leptonica reads the picture, libtiff a tiled TIFF.
#include "platform/text_recognition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/linux/gif_layout.h"
#include "platform/linux/picture_file.h"
#include "platform/linux/tiff_file.h"
#include "util/fd.h"

namespace platform {

namespace {

// Past these a file or a picture is not read: a header may declare any size.
// Recognition's peak is some 7 bytes a pixel, whatever the picture's depth,
// and about one and a half times the decoded picture besides: the two caps
// keep it under about 512 MiB (bench_ocr measures it). A whole 7680 × 4320
// screen in 8-bit RGBA is just under the decoded cap.
constexpr off_t kLargestFile = 256LL << 20;
constexpr int64_t kMostPixels = 50'000'000;
constexpr int64_t kMostDecodedBytes = 128LL << 20;
// Enough of a file for every kind that keeps its size at its start.
constexpr uint64_t kHead = 64 << 10;

const char* const kUnreadable = "The file could not be opened.";
const char* const kNotAPicture = "The file is not a picture that can be read.";
const char* const kTooLarge = "The picture is too large to read.";
const char* const kNoEngine = "Text recognition is not available.";

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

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

// A regular file open for reading: a FIFO, a device or a folder is never
// waited on.
struct Opened {
  velk::Fd fd;
  uint64_t size = 0;
};

velk::Result<Opened> open_picture_file(const std::string& path) {
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return velk::Err{kUnreadable};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return velk::Err{kUnreadable};
  if (st.st_size > kLargestFile) return velk::Err{kTooLarge};
  if (st.st_size == 0) return velk::Err{kNotAPicture};
  return Opened{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

PixPtr decode(const std::string& bytes) {
  return PixPtr(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}

// A tiled TIFF, which Leptonica does not read: libtiff decodes it into a
// picture of 32-bit colour. The tiles are sized too, all of them together
// as one picture, since one may lie far past the picture's edge.
velk::Result<PixPtr> read_tiles(tiff::File& file) {
  const tiff::Layout& l = file.layout();
  const auto covering = [](uint32_t side, uint32_t tile) { return (uint64_t{side} + tile - 1) / tile * tile; };
  const int64_t pixel_bytes = std::max<int64_t>(4, decoded_pixel_bytes(l.bits_per_sample, l.samples, l.palette));
  const uint64_t across = covering(l.width, l.tile_width), down = covering(l.height, l.tile_height);
  if (across > uint64_t{kMostPixels} || down > uint64_t{kMostPixels} ||
      too_large(static_cast<int64_t>(across * down), pixel_bytes))
    return velk::Err{kTooLarge};
  PixPtr pix(pixCreate(static_cast<l_int32>(l.width), static_cast<l_int32>(l.height), 32));
  if (!pix) return velk::Err{kTooLarge};
  l_uint32* words = pixGetData(pix.get());
  if (!file.read_rgba(words)) return velk::Err{kNotAPicture};
  // libtiff packs red in the lowest byte, Leptonica in the highest.
  for (l_uint32 *w = words, *end = words + uint64_t{l.width} * l.height; w != end; ++w) *w = __builtin_bswap32(*w);
  pixSetSpp(pix.get(), 3);
  return pix;
}

// The picture at `path`, decoded, when it is within the caps. It is sized
// from what a few bounded reads find (the head, a TIFF's directory where it
// lies, a GIF's blocks), and read whole only then.
velk::Result<PixPtr> read_picture(const std::string& path) {
  auto opened = open_picture_file(path);
  if (!opened.ok()) return velk::Err{opened.error()};
  const int fd = opened.value().fd.get();
  const uint64_t size = opened.value().size;
  const std::string head = picture_file::read_at(fd, 0, static_cast<size_t>(std::min<uint64_t>(kHead, size)));
  picture_file::Window window(fd, size);
  if (gif::marked(head)) {
    // Leptonica would decode every frame, for the header too: each is sized
    // here, and only the first is handed on, which is all it reads.
    const auto layout = gif::layout(window);
    if (!layout) return velk::Err{kNotAPicture};
    if (too_large(layout->most_pixels, decoded_pixel_bytes(8, 1, true))) return velk::Err{kTooLarge};
    const auto first = gif::first_image(fd, *layout);
    if (!first) return velk::Err{kNotAPicture};
    PixPtr pix = decode(*first);
    if (!pix) return velk::Err{kNotAPicture};
    return pix;
  }
  if (tiff::marked(head)) {
    const auto file = tiff::File::open(fd, size, kMostDecodedBytes);
    if (!file) return velk::Err{kNotAPicture};
    const tiff::Layout& l = file->layout();
    if (l.width == 0 || l.height == 0) return velk::Err{kNotAPicture};
    if (too_large(int64_t{l.width} * l.height, decoded_pixel_bytes(l.bits_per_sample, l.samples, l.palette)))
      return velk::Err{kTooLarge};
    if (l.tile_width != 0) return read_tiles(*file);
  } else if (head.starts_with("\xff\xd8")) {
    const auto frame = picture_file::jpeg_frame(window);
    if (!frame || frame->width == 0 || frame->height == 0) return velk::Err{kNotAPicture};
    if (too_large(int64_t{frame->width} * frame->height, decoded_pixel_bytes(8, frame->components, false)))
      return velk::Err{kTooLarge};
  } else if (head.starts_with("BM")) {
    // Leptonica decodes a whole bitmap to answer its header. It keeps one
    // bit a pixel as grey, and any more as colour.
    const auto bmp = picture_file::bmp_header(head);
    if (!bmp || bmp->width == 0 || bmp->height == 0) return velk::Err{kNotAPicture};
    if (too_large(int64_t{bmp->width} * bmp->height, decoded_pixel_bytes(8, bmp->bits == 1 ? 1 : 3, false)))
      return velk::Err{kTooLarge};
  } else {
    // Every other kind keeps its size in its first bytes.
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
    if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(head.data()), head.size(), &format, &w, &h, &bps, &spp,
                         &iscmap) != 0 ||
        w <= 0 || h <= 0)
      return velk::Err{kNotAPicture};
    if (too_large(static_cast<int64_t>(w) * h, decoded_pixel_bytes(bps, spp, iscmap != 0))) return velk::Err{kTooLarge};
  }
  PixPtr pix = decode(picture_file::read_at(fd, 0, size));
  if (!pix || pixGetWidth(pix.get()) <= 0 || pixGetHeight(pix.get()) <= 0) return velk::Err{kNotAPicture};
  return pix;
}

}  // namespace

velk::Result<std::vector<RecognizedLine>> recognize_text(const std::string& path) {
  // Leptonica's complaints about a bad file go nowhere: the answer says it.
  static const bool quiet = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
  }();
  (void)quiet;
  // The recognition's parallel loops run on the calling thread alone: it is
  // one of the blocking pool's, and spinning helpers on busy cores made a
  // page take ten times as long. OpenMP keeps this setting per thread, and the
  // pool hands each call to any of its threads, so it is made on every call.
  omp_set_max_active_levels(0);
  auto pix = read_picture(path);
  if (!pix.ok()) return velk::Err{pix.error()};
  const int w = pixGetWidth(pix.value().get());
  const int h = pixGetHeight(pix.value().get());

  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return velk::Err{kNoEngine};
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pix.value().get());
  // Tesseract has taken a copy of its own; recognition needs several times
  // the picture again, so ours goes first.
  pix.value().reset();
  api.SetSourceResolution(96);
  if (api.Recognize(nullptr) != 0) return velk::Err{kNotAPicture};

  // Tesseract may take words far apart on one baseline (two columns) for one
  // line: a gap wider than twice the words' height starts a piece of its own.
  std::vector<RecognizedLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  struct Piece {
    std::string text;
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  std::optional<Piece> piece;
  const auto flush = [&] {
    if (!piece) return;
    const double box_h = piece->bottom - piece->top;
    lines.push_back({std::move(piece->text), double(piece->left) / w, 1.0 - (piece->top + box_h) / h, box_h / h});
    piece.reset();
  };
  const auto level = tesseract::RIL_WORD;
  do {
    if (it->Empty(level)) continue;
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) flush();
    std::unique_ptr<char[]> text(it->GetUTF8Text(level));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!text || !it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
    if (piece) {
      const int height = std::max(bottom - top, piece->bottom - piece->top);
      if (left - piece->right > 2 * height) flush();
    }
    if (!piece) {
      piece = Piece{text.get(), left, top, right, bottom};
      continue;
    }
    piece->text.append(" ").append(text.get());
    piece->left = std::min(piece->left, left);
    piece->top = std::min(piece->top, top);
    piece->right = std::max(piece->right, right);
    piece->bottom = std::max(piece->bottom, bottom);
  } while (it->Next(level));
  flush();
  return lines;
}

}  // namespace platform
