// Text recognition's bounds, through ocr::recognize, against pictures whose
// cost lies beside their pixels (tags, text chunks), in their layout (noise,
// millions of tiny tiles) or in front of their header (stray bytes): each
// is read or refused, the recogniser within its memory limit and its
// processor budget, and the calling process no larger for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/ocr.h"
#include "files_support.h"
#include "hostile_pictures.h"
#include "peak_support.h"
#include "picture_support.h"
#include "recognizer_support.h"

namespace ocr_bounds_test {

namespace hp = hostile_pictures;
using namespace std::chrono_literals;
using recognizer_support::Measured;

constexpr long kMiB = peak_support::kMiB;
const std::string kTooLarge = "The picture is too large to read.";
const std::string kFailed = "The picture could not be read.";
const std::string kTooLong = "Reading the picture's text took too long.";

class RecognitionBounds : public ::testing::Test {
 protected:
  files_support::TempDir dir{"velk-ocr-bounds"};
  std::string at(const std::string& name) const { return (dir / name).string(); }

  static Measured recognised(const std::string& path, std::chrono::milliseconds budget = ocr::kProcessorBudget) {
    return recognizer_support::measured([&] {
      auto text = ocr::recognize(path, budget);
      return text.ok() ? "read: " + text.value() : text.error();
    });
  }

  // The recogniser stayed within its memory limit, and the caller did not
  // grow with the picture. (Under AddressSanitizer a resident size holds the
  // shadow memory too: only the answers are checked there.)
  static void expect_bounded(const Measured& m, const std::string& label) {
    if (!peak_support::kBoundsHeld) return;
    EXPECT_LT(m.recogniser_peak_kb, 640 * kMiB) << label << ": the recogniser's peak, kB";
    EXPECT_LT(m.caller_growth_kb, 64 * kMiB) << label << ": the caller's growth, kB";
  }
};

// The grid of words in 8-bit grey, rows from the top.
std::string grid_grey() {
  const std::string rgb = picture_support::draw_rgb(900, 360, picture_support::grid());
  std::string grey;
  for (size_t i = 0; i < rgb.size(); i += 3) grey += rgb[i];
  return grey;
}

// What a decoder keeps besides the pixels (every tag of a TIFF's directory,
// every text chunk of a PNG, inflated) is bounded by the recogniser's memory
// limit: a recognition during which memory ran out gives no text, but the
// failure sentence; what is over the caps is still refused as such. Tags
// that no reader knows are passed over, not read.
TEST_F(RecognitionBounds, WhatADecoderKeepsBesideThePixelsStaysWithinTheLimit) {
  const std::string inflating(7'900'000, 'a');
  using hp::known_tags;
  using hp::unknown_tags;
  using hp::write_tag_bomb;
  struct Case {
    std::string label;
    std::function<void(const std::string&)> make;
    std::string answer;
  } cases[] = {
      {"a 64 x 64 TIFF in one tile, 9 unknown tags on one 120 MiB value",
       [](const std::string& p) { write_tag_bomb(p, 64, true, unknown_tags(9)); }, "read: "},
      {"a 30000 x 30000 TIFF in tiles, 9 unknown tags on one 120 MiB value",
       [](const std::string& p) { write_tag_bomb(p, 30'000, true, unknown_tags(9)); }, kTooLarge},
      {"a 64 x 64 TIFF in one strip, 16 unknown tags on one 120 MiB value",
       [](const std::string& p) { write_tag_bomb(p, 64, false, unknown_tags(16)); }, "read: "},
      {"a 64 x 64 TIFF in one strip, 6 known tags on one 120 MiB value",
       [](const std::string& p) { write_tag_bomb(p, 64, false, known_tags()); }, kFailed},
      {"a 30000 x 30000 TIFF in one strip, 6 known tags on one 120 MiB value",
       [](const std::string& p) { write_tag_bomb(p, 30'000, false, known_tags()); }, kTooLarge},
      {"a PNG with 140 zTXt of 7.9 MB each",
       [&](const std::string& p) { hp::write(p, hp::blank_png_with(hp::text_chunks("zTXt", 140, inflating))); },
       kFailed},
      {"a PNG with 140 compressed iTXt of 7.9 MB each",
       [&](const std::string& p) { hp::write(p, hp::blank_png_with(hp::text_chunks("iTXt", 140, inflating))); },
       kFailed},
      {"a PNG with 200 tEXt of 1 MiB each",
       [](const std::string& p) {
         hp::write(p, hp::blank_png_with(hp::text_chunks("tEXt", 200, std::string(1 << 20, 'a'))));
       },
       "read: "},
  };
  for (const auto& c : cases) {
    const std::string path = at("bomb");
    c.make(path);
    const Measured m = recognised(path);
    EXPECT_EQ(m.answer, c.answer) << c.label;
    expect_bounded(m, c.label);
    std::filesystem::remove(path);
  }
}

// Ordinary metadata, kept whole, leaves the words to be read.
TEST_F(RecognitionBounds, OrdinaryMetadataIsStillReadWithItsWords) {
  const std::string grey = grid_grey();
  const std::string words = "read: " + std::string(picture_support::kGridText);
  // A TIFF of the grid in one strip, an ICC profile in its directory and an
  // EXIF directory holding 1 MB of maker's notes.
  {
    using hp::long_entry;
    using hp::short_entry;
    const uint32_t exif = 8 + static_cast<uint32_t>(grey.size());
    const uint32_t notes = exif + 2 + 12 + 4;
    const std::string exif_directory =
        hp::le16(1) + hp::le16(37500) + hp::le16(7) + hp::le32(1'000'000) + hp::le32(notes) + hp::le32(0);
    const std::string data = grey + exif_directory + std::string(1'000'000, 'n');
    hp::write_tiff(at("metadata.tif"), data,
                   {long_entry(256, 900),
                    long_entry(257, 360),
                    short_entry(258, 8),
                    short_entry(259, 1),
                    short_entry(262, 1),
                    long_entry(273, 8),
                    long_entry(278, 360),
                    long_entry(279, 900 * 360),
                    {34665, 4, 1, hp::le32(exif)},
                    {34675, 7, 560'000, hp::icc_profile(560'000)}});
  }
  // A PNG of the grid with ten text chunks and a 1 MB colour profile.
  hp::write(at("metadata.png"), hp::grey_png(900, 360, grey,
                                             hp::text_chunks("tEXt", 10, "Made by a scanner") +
                                                 hp::iccp_chunk(hp::icc_profile(1'000'000))));
  for (const char* name : {"metadata.tif", "metadata.png"}) {
    const Measured m = recognised(at(name));
    EXPECT_EQ(m.answer, words) << name;
    expect_bounded(m, name);
  }
}

// A picture whose layout alone takes minutes (impulse noise; Tesseract's
// progress monitor cannot end it) is ended once the recogniser's processor
// time passes the budget, and says so. A TIFF of millions of tiny tiles,
// whose decoder starts millions of times, is refused from its directory.
TEST_F(RecognitionBounds, APictureThatTakesTooLongIsEndedAtTheBudget) {
  hp::write(at("noise.png"), hp::noise_png());
  const Measured noise = recognised(at("noise.png"), 3s);
  EXPECT_EQ(noise.answer, kTooLong);
  EXPECT_GE(noise.recogniser_s, 3.0);
  EXPECT_LE(noise.recogniser_s, 5.0);
  expect_bounded(noise, "noise");

  // 4000 × 4000 in 1 × 1 tiles, inside every cap on pixels.
  hp::write_tiny_tiles(at("tiles.tif"));
  const Measured tiles = recognised(at("tiles.tif"), 3s);
  EXPECT_EQ(tiles.answer, kTooLarge);
  EXPECT_LT(tiles.processor_s, 1.0);
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(tiles.recogniser_peak_kb, tiles.caller_start_kb + 64 * kMiB);
    EXPECT_LT(tiles.caller_growth_kb, 64 * kMiB);
  }
}

// Without a budget of its own, a recognition may take a minute of processor
// time, and no more.
TEST_F(RecognitionBounds, TheDefaultBudgetIsAMinuteOfProcessorTime) {
  hp::write(at("noise.png"), hp::noise_png());
  const Measured m = recognised(at("noise.png"));
  EXPECT_EQ(m.answer, kTooLong);
  EXPECT_GE(m.recogniser_s, 60.0);
  EXPECT_LE(m.recogniser_s, 62.0);
}

// A JPEG's frame is looked for a window at a time: behind 250 MiB of stray
// bytes (a hole) it is found, and the picture refused, within half a second
// of processor time (a byte at a time took 0.8 to 1.3 s).
TEST_F(RecognitionBounds, AJpegFrameBehindStrayBytesIsFoundWithinHalfASecond) {
  const std::string path = at("stray.jpg");
  hp::write_stray_jpeg(path);
  const Measured m = recognised(path);
  EXPECT_EQ(m.answer, kTooLarge);
  EXPECT_LT(m.processor_s, 0.5);
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(m.recogniser_peak_kb, m.caller_start_kb + 64 * kMiB);
    EXPECT_LT(m.caller_growth_kb, 64 * kMiB);
  }
}

// A grab of a whole screen of text is read whole within the limit and the
// budget, every line of it.
TEST_F(RecognitionBounds, AScreenGrabOfTextIsReadWhole) {
  const char* const words[] = {"quarterly", "report", "shows", "steady", "growth", "across", "every",
                               "region",    "while",  "costs", "stayed", "flat",   "for",    "the",
                               "third",     "month",  "in",    "a",      "row"};
  std::vector<picture_support::Words> drawn;
  std::string expected;
  for (int line = 0; line < 36; ++line) {
    std::string text;
    for (int w = 0; w < 12; ++w) text += std::string(w ? " " : "") + words[(line * 7 + w) % 19];
    drawn.push_back({text, 40, 40.0 + line * 28});
    expected += (line ? "\n" : "") + text;
  }
  ASSERT_TRUE(picture_support::draw_png(at("screen.png"), 1920, 1080, drawn, 18));
  const Measured m = recognised(at("screen.png"));
  EXPECT_EQ(m.answer, "read: " + expected);
  expect_bounded(m, "screen");
}

}  // namespace ocr_bounds_test
