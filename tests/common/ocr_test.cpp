#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ocr.h"
#include "files_support.h"
#include "gif_support.h"
#include "peak_support.h"
#include "picture_support.h"
#include "tiff_support.h"

namespace {

using ocr::Line;
namespace fs = std::filesystem;

TEST(ReadingOrder, RowsTopDownPiecesLeftToRight) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string label;
    std::vector<Line> lines;
    std::string text;
  } cases[] = {
      {"worked example",
       {{"Total", 0.10, 0.70, 0.04}, {"Date", 0.50, 0.805, 0.03}, {"Name", 0.10, 0.80, 0.04}},
       "Name  Date\nTotal"},
      // The second joins the first line's row, the third is compared with the row's first line.
      {"against the row's first line",
       {{"a", 0.1, 0.48, 0.04}, {"b", 0.2, 0.465, 0.04}, {"c", 0.3, 0.45, 0.04}},
       "a  b\nc"},
      {"exactly half the larger height opens a row", {{"a", 0.1, 0.5, 0.5}, {"b", 0.2, 0.25, 0.5}}, "a\nb"},
      {"right to left given, left to right answered",
       {{"right", 0.6, 0.5, 0.1}, {"left", 0.1, 0.5, 0.1}},
       "left  right"},
      {"blank lines leave no separator",
       {{"a", 0.1, 0.5, 0.1}, {" \t ", 0.2, 0.5, 0.1}, {"  b ", 0.3, 0.5, 0.1}, {" ", 0.1, 0.1, 0.1}},
       "a  b"},
      {"equal centres keep their order", {{"first", 0.5, 0.5, 0.1}, {"second", 0.5, 0.5, 0.1}}, "first  second"},
      {"nothing", {}, ""},
      {"only blanks", {{"\u3000", 0, 0, 0}}, ""},
      // NaN sorts after every number in total order (so first, largest first); a NaN comparison opens a row.
      {"not a number", {{"x", 0.1, 0.5, 0.1}, {"n", 0.1, nan, 0.1}, {"y", nan, 0.5, 0.1}}, "n\nx  y"},
      // Its centre is not a number either: first in total order, alone in its row.
      {"one height not a number", {{"b", 0.2, 0.52, 0.1}, {"a", 0.1, 0.5, nan}}, "a\nb"},
      {"infinities", {{"low", 0.1, -inf, 0.1}, {"high", 0.1, inf, 0.1}}, "high\nlow"},
  };
  for (auto& c : cases) EXPECT_EQ(ocr::in_reading_order(c.lines), c.text) << c.label;
}

TEST(ReadingOrder, ManyNaNsSortWithoutHarm) {
  std::vector<Line> lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back({"w" + std::to_string(i), i % 3 ? std::nan("") : 0.1 * i, i % 5 ? 0.5 : std::nan(""), 0.1});
  const auto text = ocr::in_reading_order(lines);
  EXPECT_NE(text.find("w0"), std::string::npos);
}

// `png` with a header that declares `width` × `height` pixels of `depth` bits a
// sample and PNG colour type `colour`, its check sum made good; its image data
// no longer fits the header.
std::string png_declaring(std::string png, uint32_t width, uint32_t height, int depth, int colour) {
  const auto put = [&](size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<char>(value >> (24 - 8 * k));
  };
  put(16, width);
  put(20, height);
  png[24] = static_cast<char>(depth);
  png[25] = static_cast<char>(colour);
  uint32_t crc = 0xffffffffu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xffffffffu);
  return png;
}

class Recognize : public ::testing::Test {
 protected:
  files_support::TempDir dir;
  // A small PNG of one word.
  std::string word_png() {
    const auto good = (dir / "good.png").string();
    if (!picture_support::draw_png(good, 300, 100, {{"Hello", 10, 60}})) return "";
    std::ifstream in(good, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

// The ids of this process's threads, as /proc lists them.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return ids;
  while (const dirent* e = ::readdir(tasks))
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  ::closedir(tasks);
  return ids;
}

// The blocking pool hands each recognition to any of its threads: none of
// them may start helper threads, the first as little as a later one.
TEST_F(Recognize, StartsNoHelperThreadsOnAnyCallingThread) {
  const auto path = (dir / "hello.png").string();
  ASSERT_TRUE(picture_support::draw_png(path, 300, 100, {{"Hello", 10, 60}}));
  for (int round = 1; round <= 2; ++round) {
    std::optional<velk::Result<std::string>> text;
    std::set<std::string> started;
    std::thread([&] {
      const auto before = thread_ids();
      text = ocr::recognize(path);
      for (const auto& id : thread_ids())
        if (!before.count(id)) started.insert(id);
    }).join();
    ASSERT_TRUE(text && text->ok()) << "thread " << round;
    EXPECT_EQ(text->value(), "Hello") << "thread " << round;
    EXPECT_EQ(started.size(), 0u) << "thread " << round << " started " << started.size() << " threads";
  }
}

TEST_F(Recognize, ReadsTwoColumnsInReadingOrderAndLeavesTheFile) {
  const auto path = (dir / "grid.png").string();
  ASSERT_TRUE(picture_support::draw_png(path, 900, 360, picture_support::grid()));
  const auto before = fs::last_write_time(path);
  auto text = ocr::recognize(path);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), picture_support::kGridText);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(Recognize, APictureWithoutTextIsEmpty) {
  const auto path = (dir / "blank.png").string();
  ASSERT_TRUE(picture_support::draw_png(path, 200, 100, {}));
  auto text = ocr::recognize(path);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "");
}

TEST_F(Recognize, BadPicturesAnswerPromptly) {
  const std::string png = word_png();
  ASSERT_FALSE(png.empty());
  // The PNG with a header that declares 100,000 × 100,000 pixels.
  const std::string huge = png_declaring(png, 100'000, 100'000, png[24], png[25]);
  const auto fifo = (dir / "fifo.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.png");
  struct Case {
    std::string label, path, error;
  } cases[] = {
      {"empty", write("empty.png", ""), "The file is not a picture that can be read."},
      {"cut", write("cut.png", png.substr(0, png.size() / 2)), "The file is not a picture that can be read."},
      {"text", write("text.png", "hello, not a picture\n"), "The file is not a picture that can be read."},
      {"huge", write("huge.png", huge), "The picture is too large to read."},
      {"fifo", fifo, "The file could not be opened."},
      {"folder", (dir / "folder.png").string(), "The file could not be opened."},
      {"missing", (dir / "missing.png").string(), "The file could not be opened."},
      {"invalid UTF-8", (dir / "bad\xff.png").string(), "The file could not be opened."},
  };
  for (const auto& c : cases) {
    auto text = ocr::recognize(c.path);
    ASSERT_FALSE(text.ok()) << c.label;
    EXPECT_EQ(text.error(), c.error) << c.label;
  }
}

// The decoded size is judged from the header, before anything is decoded.
// What the caps let through gets as far as the decoder, which finds these
// pictures' data cut; what they stop is too large.
TEST_F(Recognize, PicturesLargeOnceDecodedAreRefusedFromTheHeader) {
  const std::string png = word_png();
  ASSERT_FALSE(png.empty());
  enum { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };
  struct Case {
    std::string label;
    uint32_t width, height;
    int depth, colour;
    bool too_large;
  } cases[] = {
      {"a whole 7680 x 4320 screen in RGBA", 7680, 4320, 8, kRgba, false},
      {"16-bit RGBA filling the cap", 4096, 4096, 16, kRgba, false},
      {"16-bit RGBA a row over", 4096, 4097, 16, kRgba, true},
      {"16-bit RGBA of 100 million pixels", 10'000, 10'000, 16, kRgba, true},
      {"16-bit RGB of a whole screen", 7680, 4320, 16, kRgb, true},
      // Grey takes far less than colour decoded, but finding its lines takes
      // several bytes a pixel all the same: 50 million pixels at most.
      {"8-bit grey of 50 million pixels", 10'000, 5000, 8, kGrey, false},
      {"8-bit grey a row over 50 million pixels", 10'000, 5001, 8, kGrey, true},
      {"8-bit grey of 100 million pixels", 10'000, 10'000, 8, kGrey, true},
      {"1-bit grey a row over 50 million pixels", 10'000, 5001, 1, kGrey, true},
      {"16-bit grey of 50 million pixels", 10'000, 5000, 16, kGrey, false},
      // Colour is held at 32 bits a pixel, however few bits the file has.
      {"8-bit palette filling the cap", 8192, 4096, 8, kPalette, false},
      {"8-bit palette a row over", 8192, 4097, 8, kPalette, true},
      {"1-bit palette of 100 million pixels", 10'000, 10'000, 1, kPalette, true},
      {"grey and alpha filling the cap", 8192, 4096, 8, kGreyAlpha, false},
      {"grey and alpha a row over", 8192, 4097, 8, kGreyAlpha, true},
  };
  for (const auto& c : cases) {
    const auto path = write("declared.png", png_declaring(png, c.width, c.height, c.depth, c.colour));
    auto text = ocr::recognize(path);
    ASSERT_FALSE(text.ok()) << c.label;
    EXPECT_EQ(text.error(),
              c.too_large ? "The picture is too large to read." : "The file is not a picture that can be read.")
        << c.label;
  }
}

// A GIF is sized frame by frame from its blocks, each frame as the larger of
// itself and the logical screen, before anything is decoded; then its first
// frame alone is decoded and read. Each picture is read in a process of its
// own, whose peak stays within recognition's bound, and within 64 MiB more
// than it started with where the picture is refused.
TEST_F(Recognize, GifsAreSizedFrameByFrameAndOnlyTheFirstFrameIsRead) {
  using namespace gif_support;
  const std::string too_large = "The picture is too large to read.";
  const std::string no_picture = "The file is not a picture that can be read.";
  const std::vector<std::string> two_hundred(200, frame(2000, 2000));
  struct Case {
    std::string label, bytes, answer;
  } cases[] = {
      {"200 frames of 2000 x 2000", gif(2000, 2000, two_hundred), ""},
      {"a 30000 x 30000 frame", gif(30'000, 30'000, {frame(30'000, 30'000)}), too_large},
      // 8192 x 4096 colour-mapped pixels, at 4 bytes each once decoded, fill
      // the cap. What the caps let through reaches the decoder, which finds
      // the data cut.
      {"a frame filling the cap", gif(8192, 4096, {frame(8192, 4096, 16)}), no_picture},
      {"a frame a row over the cap", gif(8192, 4097, {frame(8192, 4097, 16)}), too_large},
      {"a frame a row over the cap on a small screen", gif(16, 16, {frame(8192, 4097, 16)}), too_large},
      {"a small frame on a screen filling the cap", gif(8192, 4096, {frame(16, 16)}), ""},
      {"a small frame on a screen a row over the cap", gif(8192, 4097, {frame(16, 16)}), too_large},
      {"a later frame over the cap", gif(16, 16, {frame(16, 16), frame(8192, 4097, 16)}), too_large},
      {"extensions around the frames",
       gif(300, 100, {comment("before"), frame(300, 100), comment("between"), frame(300, 100), comment("after")}), ""},
      {"the first frame cut", gif(300, 100, {frame(300, 100)}).substr(0, 40), no_picture},
      {"no frame", gif(300, 100, {comment("nothing else")}), no_picture},
  };
  for (const auto& c : cases) {
    const auto path = write("frames.gif", c.bytes);
    const auto ended = peak_support::in_child([&] {
      auto text = ocr::recognize(path);
      return text.ok() ? "read: " + text.value() : text.error();
    });
    ASSERT_TRUE(ended.exited) << c.label;
    EXPECT_EQ(ended.answer, c.answer.empty() ? "read: " : c.answer) << c.label;
    if (peak_support::kBoundsHeld) {
      EXPECT_LT(ended.peak_kb, 512 * peak_support::kMiB) << c.label << ": kB at its peak";
      // A refusal from the header costs next to nothing over what the
      // process held before.
      if (c.answer == too_large) {
        EXPECT_LT(ended.peak_kb - ended.start_kb, 64 * peak_support::kMiB) << c.label << ": kB taken";
      }
    }
  }
}

// What the caps stop is refused from the header, before the rest of the file
// is read: the same pictures followed by 250 MiB of zeros (a file of holes,
// which takes no disk) cost no more. What they let through is still read.
TEST_F(Recognize, APictureIsSizedBeforeTheRestOfItsFileIsRead) {
  using namespace gif_support;
  const std::string png = word_png();
  ASSERT_FALSE(png.empty());
  const std::string too_large = "The picture is too large to read.";
  constexpr off_t kZeros = 250LL << 20;
  struct Case {
    std::string label, bytes;
    off_t zeros;
    std::string answer;  // "read: " and the text, or the error
  } cases[] = {
      {"a 30000 x 30000 GIF followed by zeros", gif(30'000, 30'000, {frame(30'000, 30'000)}), kZeros, too_large},
      // 8-bit RGBA, 4 bytes a pixel: just over the decoded cap.
      {"a 5793 x 5793 RGBA PNG", png_declaring(png, 5793, 5793, 8, 6), 0, too_large},
      {"a 5793 x 5793 RGBA PNG followed by zeros", png_declaring(png, 5793, 5793, 8, 6), kZeros, too_large},
      {"a PNG of a word followed by zeros", png, kZeros, "read: Hello"},
      {"a small GIF followed by zeros", gif(300, 100, {frame(300, 100)}), kZeros, "read: "},
  };
  for (const auto& c : cases) {
    const auto path = write("padded", c.bytes);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.bytes.size()) + c.zeros), 0) << c.label;
    const auto ended = peak_support::in_child([&] {
      auto text = ocr::recognize(path);
      return text.ok() ? "read: " + text.value() : text.error();
    });
    ASSERT_TRUE(ended.exited) << c.label;
    EXPECT_EQ(ended.answer, c.answer) << c.label;
    if (peak_support::kBoundsHeld) {
      EXPECT_LT(ended.peak_kb, 512 * peak_support::kMiB) << c.label << ": kB at its peak";
      if (c.answer == too_large) {
        EXPECT_LT(ended.peak_kb - ended.start_kb, 64 * peak_support::kMiB) << c.label << ": kB taken";
      }
    }
  }
}

// A JPEG of `rgb` (`width` × `height`), with `comments` bytes of comment
// segments before its frame header; empty when it cannot be made.
std::string jpeg_of(const std::string& rgb, int width, int height, size_t comments) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool made = handle && tjCompress2(handle, reinterpret_cast<const unsigned char*>(rgb.data()), width, 0, height,
                                          TJPF_RGB, &out, &size, TJSAMP_444, 90, 0) == 0;
  std::string jpeg = made ? std::string(reinterpret_cast<const char*>(out), size) : "";
  tjFree(out);
  if (handle) tjDestroy(handle);
  if (jpeg.size() < 2) return "";
  std::string segments;
  for (size_t left = comments; left > 0;) {
    const size_t n = std::min<size_t>(left, 65533);
    segments += "\xff\xfe" + std::string{static_cast<char>((n + 2) >> 8), static_cast<char>((n + 2) & 0xff)} +
                std::string(n, 'c');
    left -= n;
  }
  return jpeg.insert(2, segments);
}

// A 24-bit Windows bitmap of `rgb`, its rows from the bottom.
std::string bmp_of(const std::string& rgb, uint32_t width, uint32_t height) {
  const auto le = [](uint64_t v, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += static_cast<char>(v >> (8 * k));
    return out;
  };
  const uint32_t row = (width * 3 + 3) / 4 * 4;
  std::string out = "BM" + le(54 + row * height, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(width, 4) + le(height, 4) +
                    le(1, 2) + le(24, 2) + le(0, 4) + le(row * height, 4) + le(2835, 4) + le(2835, 4) + le(0, 8);
  for (uint32_t y = height; y-- > 0;) {
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 2; c >= 0; --c) out += rgb[(y * width + x) * 3 + static_cast<uint32_t>(c)];
    out.append(row - width * 3, '\0');
  }
  return out;
}

// The size is found wherever the header lies, past the first bytes of the
// file too: a JPEG's frame after 200 KB of other segments; a bitmap, whose
// header Leptonica finds only by decoding the whole of it. What is over the
// caps is refused without its pixels being read.
TEST_F(Recognize, APictureIsSizedWhereverItsHeaderLies) {
  const std::string rgb = picture_support::draw_rgb(300, 100, {{"Hello", 10, 60}});
  const std::string jpeg = jpeg_of(rgb, 300, 100, 200'000);
  ASSERT_FALSE(jpeg.empty());
  // The frame header's height and width, as the JPEG declares them.
  std::string huge_jpeg = jpeg;
  const size_t frame = huge_jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  huge_jpeg.replace(frame + 5, 4, std::string("\x27\x10\x27\x10", 4));  // 10000 x 10000
  std::string huge_bmp = bmp_of(rgb, 300, 100);
  huge_bmp.replace(18, 8, std::string("\x10\x27\0\0\x10\x27\0\0", 8));
  const std::string too_large = "The picture is too large to read.";
  struct Case {
    std::string label, bytes, answer;
  } cases[] = {
      {"a JPEG whose frame follows 200 KB of comments", jpeg, "read: Hello"},
      {"a bitmap of 90 KB", bmp_of(rgb, 300, 100), "read: Hello"},
      {"a JPEG declaring 10000 x 10000 after 200 KB of comments", huge_jpeg, too_large},
      {"a bitmap declaring 10000 x 10000", huge_bmp, too_large},
  };
  for (const auto& c : cases) {
    const auto path = write("header", c.bytes);
    auto text = ocr::recognize(path);
    EXPECT_EQ(text.ok() ? "read: " + text.value() : text.error(), c.answer) << c.label;
  }
}

// Leptonica reads no tiles; a tiled TIFF reads as the same picture in one
// strip does, tiles that cross the picture's edge and tiles larger than the
// whole picture alike.
TEST_F(Recognize, ATiledTiffReadsAsTheSamePictureInAStrip) {
  const std::string rgb = picture_support::draw_rgb(900, 360, picture_support::grid());
  std::string grey;
  for (size_t i = 0; i < rgb.size(); i += 3) grey += rgb[i];
  struct Case {
    std::string label;
    tiff_support::Shape shape;
  } cases[] = {
      {"RGB in one strip", {900, 360, 3}},
      {"RGB in tiles of 64 x 48", {900, 360, 3, 64, 48}},
      {"grey in one strip", {900, 360, 1}},
      {"grey in one tile larger than the picture", {900, 360, 1, 1024, 512}},
  };
  for (const auto& c : cases) {
    const auto path = write("words.tif", tiff_support::tiff(c.shape, c.shape.samples == 1 ? grey : rgb));
    auto text = ocr::recognize(path);
    ASSERT_TRUE(text.ok()) << c.label << ": " << text.error();
    EXPECT_EQ(text.value(), picture_support::kGridText) << c.label;
  }
}

// Tiles are sized from the TIFF's directory before any is read: all of them
// together, since the last ones may reach far past the picture, and at the
// 32 bits a pixel they are decoded into. Each is refused in a process of its
// own that takes no more than 64 MiB for it.
TEST_F(Recognize, TiledTiffsPastTheCapsAreRefusedFromTheirHeader) {
  const std::string too_large = "The picture is too large to read.";
  struct Case {
    std::string label;
    tiff_support::Shape shape;
    std::string answer;
  } cases[] = {
      {"10000 x 10000 RGB in tiles of 256", {10'000, 10'000, 3, 256, 256}, too_large},
      {"16 x 16 in one tile of 8192 x 8192", {16, 16, 3, 8192, 8192}, too_large},
      {"4096 x 4096 RGB in tiles of 6144", {4096, 4096, 3, 6144, 6144}, too_large},
      {"4096 x 4096 RGB in tiles of 4096", {4096, 4096, 3, 4096, 4096}, "The file is not a picture that can be read."},
      // Within the caps in a strip, where grey stays 8 bits a pixel.
      {"6000 x 6000 grey in tiles of 256", {6000, 6000, 1, 256, 256}, too_large},
  };
  for (const auto& c : cases) {
    const auto path = write("declared.tif", tiff_support::tiff(c.shape));
    const auto ended = peak_support::in_child([&] {
      auto text = ocr::recognize(path);
      return text.ok() ? "read: " + text.value() : text.error();
    });
    ASSERT_TRUE(ended.exited) << c.label;
    EXPECT_EQ(ended.answer, c.answer) << c.label;
    if (peak_support::kBoundsHeld && c.answer == too_large) {
      EXPECT_LT(ended.peak_kb - ended.start_kb, 64 * peak_support::kMiB) << c.label << ": kB taken";
    }
  }
}

}  // namespace
