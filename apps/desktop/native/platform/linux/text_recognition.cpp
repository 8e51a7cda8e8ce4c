// Tesseract reads the lines; Leptonica reads the picture.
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

const char* const kUnreadable = "The file could not be opened.";
const char* const kNotAPicture = "The file is not a picture that can be read.";
const char* const kTooLarge = "The picture is too large to read.";
const char* const kNoEngine = "Text recognition is not available.";

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The file's bytes, read only from a regular file: a FIFO, a device or a
// folder is never waited on.
velk::Result<std::string> read_picture_file(const std::string& path) {
  velk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return velk::Err{kUnreadable};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return velk::Err{kUnreadable};
  if (st.st_size > kLargestFile) return velk::Err{kTooLarge};
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velk::Err{kUnreadable};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty()) return velk::Err{kNotAPicture};
  return bytes;
}

// What one pixel takes once decoded, from the header: the samples as the file
// keeps them, but never less than the 32 bits that colour is held in (a
// palette is turned into colour for recognition) or the 8-bit grey that
// recognition works on.
int64_t decoded_pixel_bytes(l_int32 bits_per_sample, l_int32 samples, bool palette) {
  const int64_t kept = std::max<int64_t>(samples, 1) * ((std::max<int64_t>(bits_per_sample, 1) + 7) / 8);
  return std::max<int64_t>(kept, samples > 1 || palette ? 4 : 1);
}

bool too_large(int64_t pixels, int64_t pixel_bytes) {
  return pixels > kMostPixels || pixels > kMostDecodedBytes / pixel_bytes;
}

// The picture at `path`, decoded, when it is within the caps; the file's bytes
// are let go on the way out.
velk::Result<PixPtr> read_picture(const std::string& path) {
  auto bytes = read_picture_file(path);
  if (!bytes.ok()) return velk::Err{bytes.error()};
  std::string& file = bytes.value();
  if (gif::marked(file)) {
    // Leptonica would decode every frame, for the header too: each is sized
    // here, and only the first is handed on, which is all it reads.
    const auto layout = gif::layout(file);
    if (!layout) return velk::Err{kNotAPicture};
    if (too_large(layout->most_pixels, decoded_pixel_bytes(8, 1, true))) return velk::Err{kTooLarge};
    gif::keep_first_image(file, *layout);
  } else {
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
    if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(file.data()), file.size(), &format, &w, &h, &bps, &spp,
                         &iscmap) != 0 ||
        w <= 0 || h <= 0)
      return velk::Err{kNotAPicture};
    if (too_large(static_cast<int64_t>(w) * h, decoded_pixel_bytes(bps, spp, iscmap != 0))) return velk::Err{kTooLarge};
  }
  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(file.data()), file.size()));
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
