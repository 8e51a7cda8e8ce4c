// velk-mac as sips, run as the program's picture conversion runs it, on
// files whose bytes are not what their names say: only the picture kinds it
// reads are read, nothing else is started, nothing is left in the temporary
// folders, and a picture bomb is refused before it costs memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files_support.h"
#include "heif_support.h"
#include "peak_support.h"
#include "picture_kinds.h"
#include "platform/linux/mac/mac.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using files_support::read_file;
using picture_kinds::run_sips;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

class SipsKinds : public ::testing::TestWithParam<picture_kinds::Sample> {
 protected:
  void SetUp() override {
    for (const char* sub : {"in", "out", "bin", "tmp"}) fs::create_directories(dir / sub);
    picture_kinds::stub_ghostscript(dir / "bin", dir / "gs.log");
  }
  files_support::TempDir dir{"velk-sips-kinds"};
};

TEST_P(SipsKinds, OnlyThePictureKindsAreReadAndNothingElseRuns) {
  const auto& sample = GetParam();
  const fs::path source = picture_kinds::make(dir / "in", sample);
  const fs::path out = dir / "out" / "made.jpg";
  const std::string tmp = (dir / "tmp").string();
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  // The arguments of the program's JPEG for a model; a bound far over any answer.
  const picture_kinds::Ended ended = run_sips(
      VELK_MAC_PATH,
      {"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "1600", source.string(), "--out", out.string()},
      {"PATH=" + path, "TMPDIR=" + tmp, "MAGICK_TMPDIR=" + tmp}, 60'000);
  EXPECT_TRUE(ended.exited) << "velk-mac did not answer by itself";
  EXPECT_EQ(ended.status, sample.picture ? 0 : 1);
  EXPECT_EQ(fs::exists(out), sample.picture);
  if (sample.picture) {
    EXPECT_EQ(read_file(out).substr(0, 3), "\xff\xd8\xff");
  }
  EXPECT_EQ(read_file(dir / "gs.log"), "(missing)") << "a child process ran";
  EXPECT_EQ(entries(dir / "tmp"), std::vector<std::string>{});
  EXPECT_LT(ended.peak_kb, 1'000'000'000 / 1024) << "kB at its peak";
}

INSTANTIATE_TEST_SUITE_P(Samples, SipsKinds, ::testing::ValuesIn(picture_kinds::samples()),
                         [](const auto& info) { return picture_kinds::label(info.param); });

// Every kind velk-mac writes is read back by its first bytes, whatever the
// file's name says.
TEST(SipsKindsWritten, AreReadBackUnderAnyName) {
  files_support::TempDir dir{"velk-sips-written"};
  const fs::path drawn = dir / "drawn.png";
  ASSERT_TRUE(picture_support::draw_png(drawn.string(), 90, 60, {{"Hi", 10, 40}}));
  for (const char* format : {"png", "jpeg", "gif", "tiff", "bmp", "webp", "heic"}) {
    const fs::path made = dir / (std::string("made-") + format + ".png");
    const fs::path back = dir / (std::string("back-") + format + ".jpg");
    EXPECT_EQ(
        run_sips(VELK_MAC_PATH, {"-s", "format", format, drawn.string(), "--out", made.string()}, {}, 60'000).status, 0)
        << format;
    EXPECT_EQ(
        run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", made.string(), "--out", back.string()}, {}, 60'000).status, 0)
        << format;
    EXPECT_EQ(read_file(back).substr(0, 3), "\xff\xd8\xff") << format;
  }
}

// A HEIF file is read only when its primary picture, and every picture it is
// made of or comes with, is HEVC: its file type and metadata are read as
// boxes, wherever they lie, within 64 KiB each and 32-bit sizes.
TEST(SipsHeif, OnlyPicturesOfHevcAloneAreRead) {
  using namespace heif_support;
  files_support::TempDir dir{"velk-sips-heif"};
  std::vector<std::string> late_avif{"mif1", "heic"};
  late_avif.insert(late_avif.end(), 1100, "miaf");  // past the first 4 KiB
  late_avif.push_back("avif");
  // A file-type box of 64 KiB: its header, the major brand and version, and
  // 16,380 compatible brands.
  std::vector<std::string> filling(16'380, "mif1");
  std::vector<std::string> past = filling;
  past.push_back("mif1");
  // A metadata box of 64 KiB, and one a byte larger.
  const std::string second_meta = top_level_box(bytes(File{}), "meta");
  const std::string meta_filling(65'536 - second_meta.size() - 8, '\0');
  struct Case {
    std::string label;
    File file;
    bool read;
  } cases[] = {
      {"HEVC", File{}, true},
      {"HEVC under mif1 alone", File{.major = "mif1", .compatible = {"mif1"}}, true},
      {"AV1 under mif1 alone", File{.major = "mif1", .compatible = {"mif1", "miaf"}, .items = {av1(1)}}, false},
      {"AV1 naming avif past 4 KiB", File{.compatible = late_avif, .items = {av1(1)}}, false},
      {"HEVC naming avif past 4 KiB", File{.compatible = late_avif}, false},
      {"a grid of HEVC tiles",
       File{.items = {grid(1, 1, 2, 128, 64), hevc(2), hevc(3)}, .references = {{"dimg", 1, {2, 3}}}}, true},
      {"a grid of an AV1 tile", File{.items = {grid(1, 1, 1, 16, 16), av1(2)}, .references = {{"dimg", 1, {2}}}},
       false},
      {"a grid of no tiles", File{.items = {grid(1, 1, 1, 16, 16), hevc(2)}}, false},
      {"a copy of an AV1 picture",
       File{.items = {Item{1, "iden", 16, 16, "", "", ""}, av1(2)}, .references = {{"dimg", 1, {2}}}}, false},
      {"HEVC with an HEVC alpha", File{.items = {hevc(1), alpha_of(hevc(2))}, .references = {{"auxl", 2, {1}}}}, true},
      {"HEVC tiles with an AV1 alpha",
       File{.items = {grid(1, 1, 1, 16, 16), hevc(2), alpha_of(av1(3))},
            .references = {{"dimg", 1, {2}}, {"auxl", 3, {1}}}},
       false},
      {"a primary item that is not there", File{.primary = 7}, false},
      {"a file-type box of 64 KiB", File{.compatible = filling}, true},
      {"a file-type box 4 bytes over 64 KiB", File{.compatible = past}, false},
      {"a metadata box of 64 KiB", File{.meta_padding = meta_filling}, true},
      {"a metadata box a byte over 64 KiB", File{.meta_padding = meta_filling + '\0'}, false},
      {"a second metadata box", File{.after = second_meta}, false},
      {"the data's size in 64 bits", File{.large_data_size = true}, false},
  };
  for (const auto& c : cases) {
    const fs::path source = dir / "picture.heic", out = dir / "made.jpg";
    fs::remove(out);
    files_support::write_file(source, bytes(c.file));
    const auto ended =
        run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", source.string(), "--out", out.string()}, {}, 60'000);
    EXPECT_EQ(ended.status, c.read ? 0 : 1) << c.label;
    EXPECT_EQ(fs::exists(out), c.read) << c.label;
    if (c.read) {
      EXPECT_EQ(read_file(out).substr(0, 3), "\xff\xd8\xff") << c.label;
    }
  }
}

// Runs velk-mac on the HEIF `file`: when `read`, a JPEG is made of it;
// else it is refused as a file that is no picture, before any decoder sees
// it, within 64 MiB (a decoder would take hundreds of MiB for the largest
// sizes below, whatever the file's own size).
void expect_heif(const fs::path& dir, const std::string& label, const heif_support::File& file, bool read) {
  const fs::path source = dir / "picture.heic", out = dir / "made.jpg", errors = dir / "errors.txt";
  fs::remove(out);
  fs::remove(errors);
  files_support::write_file(source, heif_support::bytes(file));
  // A bound for a run that hangs, far over a sanitized run on a busy machine.
  const auto ended = run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", source.string(), "--out", out.string()}, {},
                              600'000, 0, errors.string());
  EXPECT_EQ(ended.status, read ? 0 : 1) << label;
  if (read) {
    EXPECT_EQ(read_file(out).substr(0, 3), "\xff\xd8\xff") << label;
    return;
  }
  EXPECT_FALSE(fs::exists(out)) << label;
  EXPECT_EQ(read_file(errors), "sips: " + source.string() + " is not a picture of a kind it reads\n") << label;
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(ended.peak_kb, 64 * peak_support::kMiB) << label << ": kB at its peak";
  }
}

// A grid or an overlay declares its own size in its data, and the decoder
// makes a canvas of that size, whatever the image spatial extents ("ispe")
// that the caps see say. Such a picture is read only when the two agree,
// within the caps, its inputs within them too and a grid's tiles adding up
// to it; wherever its data lies, when the file gives it in one piece.
TEST(SipsHeif, DerivedPicturesAreReadOnlyAtTheSizeTheCapsSee) {
  using namespace heif_support;
  files_support::TempDir dir{"velk-sips-heif-sizes"};
  // `item` with extents of `width` x `height`, whatever its data says.
  const auto said = [](Item item, uint32_t width, uint32_t height) {
    item.width = width;
    item.height = height;
    return item;
  };
  const auto placed = [](Item item, int construction, bool split = false) {
    item.construction = construction;
    item.split = split;
    return item;
  };
  // Derived picture 1 made of `inputs`, items 2, 3, ... in turn.
  const auto made_of = [](Item derived, std::vector<Item> inputs) {
    File f{.items = {derived}, .references = {{"dimg", 1, {}}}};
    for (auto& input : inputs) {
      input.id = static_cast<uint32_t>(f.items.size() + 1);
      f.references[0].to.push_back(input.id);
      f.items.push_back(input);
    }
    return f;
  };
  // 70,000 bytes of Exif before the picture's data, which so lies past
  // what a first look reads.
  const auto far = [](File f) {
    f.items.insert(f.items.begin(), Item{9, "Exif", 0, 0, be32(0) + "Exif" + std::string(70'000, '\0'), "", ""});
    f.references.push_back({"cdsc", 9, {1}});
    return f;
  };
  const Item tile = hevc(0);  // 64 x 64
  const Item big_grid = said(grid(1, 1, 1, 12'000, 12'000), 64, 64);
  const Item pair = grid(1, 1, 2, 128, 64);
  struct Case {
    std::string label;
    File file;
    bool read;
  } cases[] = {
      {"a grid, its size in 32 bits", made_of(pair, {tile, tile}), true},
      {"a grid, its size in 16 bits", made_of(grid(1, 1, 2, 128, 64, false), {tile, tile}), true},
      {"a grid, its data in the metadata", made_of(placed(pair, 1), {tile, tile}), true},
      {"a grid, its data past 64 KiB", far(made_of(pair, {tile, tile})), true},
      {"a grid whose last tiles reach past its edges", made_of(grid(1, 2, 2, 100, 70), {tile, tile, tile, tile}), true},
      {"an overlay, its size in 16 bits", made_of(overlay(1, 128, 64, {{0, 0}, {64, 0}}), {tile, tile}), true},
      {"an overlay, its size in 32 bits", made_of(overlay(1, 100, 100, {{0, 10}, {50, 40}}, true), {tile, tile}), true},
      {"an overlay of one input four times",
       File{.items = {overlay(1, 64, 64, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}), hevc_512(2)},
            .references = {{"dimg", 1, {2, 2, 2, 2}}}},
       true},

      // What the decoder would make of the data, whatever the extents.
      {"a grid of 12000 x 12000 in 32 bits", made_of(big_grid, {tile}), false},
      {"a grid of 12000 x 12000 in 16 bits", made_of(said(grid(1, 1, 1, 12'000, 12'000, false), 64, 64), {tile}),
       false},
      {"a grid of 12000 x 12000 in the metadata", made_of(placed(big_grid, 1), {tile}), false},
      {"a grid of 12000 x 12000 past 64 KiB", far(made_of(big_grid, {tile})), false},
      {"an overlay of 12000 x 12000 in 16 bits", made_of(said(overlay(1, 12'000, 12'000, {{0, 0}}), 64, 64), {tile}),
       false},
      {"an overlay of 12000 x 12000 in 32 bits",
       made_of(said(overlay(1, 12'000, 12'000, {{0, 0}}, true), 64, 64), {tile}), false},
      {"a grid larger than its extents", made_of(said(pair, 100, 64), {tile, tile}), false},
      {"a grid smaller than its extents", made_of(said(grid(1, 1, 2, 100, 64), 128, 64), {tile, tile}), false},
      {"an overlay smaller than its extents", made_of(said(overlay(1, 64, 64, {{0, 0}}), 64, 65), {tile}), false},

      // The caps, the extents true.
      {"a grid past 65,000 a side",
       made_of(grid(1, 1, 2, 65'001, 64), {hevc_saying(0, 32'501, 64), hevc_saying(0, 32'501, 64)}), false},
      {"a grid past 100 million pixels",
       made_of(grid(1, 2, 2, 10'001, 10'001), std::vector<Item>(4, hevc_saying(0, 5001, 5001))), false},
      {"an overlay past 100 million pixels", made_of(overlay(1, 10'001, 10'001, {{0, 0}}), {tile}), false},
      {"a tile past 65,000 a side", made_of(grid(1, 1, 1, 64, 64), {hevc_saying(0, 65'001, 64)}), false},
      {"an overlay's input past 100 million pixels",
       made_of(overlay(1, 64, 64, {{0, 0}}), {hevc_saying(0, 10'001, 10'001)}), false},
      {"an overlay's inputs together past 100 million pixels",
       File{.items = {overlay(1, 64, 64, {{0, 0}, {0, 0}, {0, 0}}), hevc_saying(2, 7072, 7072)},
            .references = {{"dimg", 1, {2, 2, 2}}}},
       false},

      // Tiles that do not add up to their grid.
      {"a grid short of a tile", made_of(pair, {tile}), false},
      {"a grid a tile over", made_of(pair, {tile, tile, tile}), false},
      {"a grid its tiles do not reach the edge of", made_of(grid(1, 1, 2, 129, 64), {tile, tile}), false},
      {"a grid with a column wholly past its edge", made_of(grid(1, 1, 3, 128, 64), {tile, tile, tile}), false},
      {"a grid of tiles of two sizes", made_of(grid(1, 1, 2, 96, 64), {tile, hevc_saying(0, 32, 64)}), false},
      {"a grid of a tile without extents", made_of(pair, {tile, said(tile, 0, 0)}), false},
      {"an overlay placing one of its two inputs", made_of(overlay(1, 128, 64, {{0, 0}}), {tile, tile}), false},
      // A decoder reads past the input then.
      {"an overlay's input left of its canvas", made_of(overlay(1, 128, 64, {{64, 0}, {-1, 0}}), {tile, tile}), false},
      {"an overlay's input above its canvas", made_of(overlay(1, 128, 64, {{0, -1}}, true), {tile}), false},

      // Data that one reader would read otherwise than another.
      {"a grid, its data in another item", made_of(placed(pair, 2), {tile, tile}), false},
      {"a grid, its data in two pieces", made_of(placed(pair, 0, true), {tile, tile}), false},
      {"an HEVC picture, its data in two pieces", File{.items = {placed(hevc(1), 0, true)}}, false},
      {"a grid, its data a byte longer", made_of(Item{1, "grid", 128, 64, pair.data + '\0', "", ""}, {tile, tile}),
       false},
      {"a copy with data of its own", made_of(Item{1, "iden", 64, 64, "\x01", "", ""}, {tile}), false},
  };
  for (const auto& c : cases) expect_heif(dir.path(), c.label, c.file, c.read);
}

// An HEVC picture is decoded at the size its sequence parameter set gives,
// in its configuration or in its data, whatever its extents say: the
// configuration's must agree with them, cropped by less than a block, and
// the data may hold none (a decoder handed the same one again reads memory
// it never set).
TEST(SipsHeif, HevcPicturesAreReadOnlyAtTheSizeTheCapsSee) {
  using namespace heif_support;
  files_support::TempDir dir{"velk-sips-heif-parameters"};
  // The 64 x 64 picture, its data given `sps` first.
  const auto carrying = [](const std::string& sps) {
    Item item = hevc(1);
    item.data = be32(static_cast<uint32_t>(sps.size())) + sps + item.data;
    return item;
  };
  Item large = hevc_saying(1, 10'240, 10'240);
  large.width = large.height = 64;
  Item cropped = hevc(1);
  cropped.config = hevc_config(hevc_sps(64, 64, 10'176));
  Item tile = large;
  tile.id = 2;
  struct Case {
    std::string label;
    File file;
    bool read;
  } cases[] = {
      {"HEVC carrying its own parameters again", File{.items = {carrying(hevc_sps(64, 64))}}, false},
      {"HEVC whose configuration says 10240 x 10240", File{.items = {large}}, false},
      {"HEVC cropped to 64 x 64 from 10240 x 10240", File{.items = {cropped}}, false},
      {"HEVC carrying parameters of 10240 x 10240", File{.items = {carrying(hevc_sps(10'240, 10'240))}}, false},
      {"a tile whose configuration says 10240 x 10240",
       File{.items = {grid(1, 1, 1, 64, 64), tile}, .references = {{"dimg", 1, {2}}}}, false},
  };
  for (const auto& c : cases) expect_heif(dir.path(), c.label, c.file, c.read);
}

// The width and height a PNG's header gives; 0 x 0 when `png` is none.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// A reader makes a picture of the size libheif reports, which a clean
// aperture and a rotation change, and reads that much of what libheif
// decoded: a file is read only where the two agree, and then made at that
// size; else it is refused before any decoder sees it.
TEST(SipsHeif, CropsAreReadOnlyAtTheSizeLibheifDecodes) {
  files_support::TempDir dir{"velk-sips-heif-crops"};
  const heif_support::Item picture = picture_kinds::hevc_picture(dir.path());
  ASSERT_EQ(std::pair(picture.width, picture.height), std::pair(128u, 64u));
  for (const auto& c : picture_kinds::crops()) {
    const heif_support::File file = picture_kinds::file_of(c, picture);
    if (!c.shown) {
      expect_heif(dir.path(), c.name, file, false);
      continue;
    }
    const fs::path source = dir / "picture.heic", out = dir / "made.png";
    fs::remove(out);
    files_support::write_file(source, heif_support::bytes(file));
    // A bound for a run that hangs, far over a sanitized run on a busy machine.
    const auto ended =
        run_sips(VELK_MAC_PATH, {"-s", "format", "png", source.string(), "--out", out.string()}, {}, 600'000);
    EXPECT_EQ(ended.status, 0) << c.name;
    EXPECT_EQ(png_size(read_file(out)), *c.shown) << c.name;
  }
}

// Whether libheif, as installed, decodes the primary picture of the HEIF
// `file` at the size it reports for it.
bool decoded_as_reported(const std::string& file) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  bool agree = false;
  if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
          heif_error_Ok) {
    agree = heif_image_get_width(image, heif_channel_interleaved) == heif_image_handle_get_width(handle) &&
            heif_image_get_height(image, heif_channel_interleaved) == heif_image_handle_get_height(handle);
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return agree;
}

// Whether velk-mac's box rule reads the HEIF `file` as HEVC within its caps.
bool read_as_heif(const std::string& file) {
  const int fd = ::memfd_create("heif", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
    throw std::runtime_error("no file for a HEIF");
  const bool read = velk_mac::heif_of_hevc(fd);
  ::close(fd);
  return read;
}

// The rule's crop and rotation are libheif's own: a picture is read exactly
// where libheif decodes it at the size it reports, for crops of whole and
// fractional sizes, from a quarter of a pixel to one more than the picture,
// at offsets either side of its centre, across and down, with denominators
// large enough that libheif cuts them to 16 bits, listed after the
// extents or after a quarter turn. Listed before the extents, a crop is not
// reported, and one that reaches past the picture is cut back to all of it:
// such a crop is refused all the same, so there the rule reads a picture
// only where libheif decodes what it reports.
TEST(SipsHeif, CropsAreReadExactlyWhereLibheifDecodesWhatItReports) {
  using heif_support::Ratio;
  files_support::TempDir dir{"velk-sips-heif-libheif"};
  const heif_support::Item picture = picture_kinds::hevc_picture(dir.path());
  const auto ratio = [](int32_t n, uint32_t d) { return Ratio{static_cast<uint32_t>(n), d}; };
  const std::vector<Ratio> offsets{ratio(-3, 2), ratio(-1, 1),      ratio(-1, 2),     ratio(-1, 4),
                                   ratio(0, 1),  ratio(1, 4),       ratio(1, 3),      ratio(1, 2),
                                   ratio(1, 1),  ratio(-1, 65'536), ratio(1, 65'536), ratio(65'535, 65'536)};
  enum Order { after_extents, after_a_turn, before_extents };
  int read = 0, refused = 0;
  for (const Order order : {after_extents, after_a_turn, before_extents}) {
    const uint32_t across = order == after_a_turn ? 64 : 128, down = order == after_a_turn ? 128 : 64;
    for (const bool crossways : {true, false}) {
      const uint32_t side = crossways ? across : down;
      std::vector<Ratio> sizes{{1, 4}, {1, 2}, {3, 4}, {1, 1}, {3, 2}};
      for (uint32_t d = 1; d <= 4; ++d)
        for (uint32_t n = d * (side - 2); n <= d * (side + 1); ++n) sizes.push_back({n, d});
      for (const uint32_t more : {0u, 1u, 255u, 32'768u}) sizes.push_back({side * 65'535 - 1 + more, 65'535});
      for (const Ratio& size : sizes) {
        for (const Ratio& offset : offsets) {
          const std::string crop =
              crossways ? heif_support::clap(size, {down}, offset) : heif_support::clap({across}, size, {0}, offset);
          heif_support::Item item = picture;
          if (order == before_extents) {
            item.first = {{crop}};
          } else {
            item.then = {{crop}};
            if (order == after_a_turn) item.then.insert(item.then.begin(), {heif_support::irot(90)});
          }
          const std::string file = heif_support::bytes({.items = {item}});
          const bool expected = decoded_as_reported(file), got = read_as_heif(file);
          const auto label = [&] {
            return (crossways ? "across " : "down ") + std::to_string(size.n) + "/" + std::to_string(size.d) +
                   ", off " + std::to_string(static_cast<int32_t>(offset.n)) + "/" + std::to_string(offset.d) +
                   (order == after_a_turn     ? ", after a turn"
                    : order == before_extents ? ", before the extents"
                                              : "");
          };
          if (order == before_extents) {
            EXPECT_TRUE(expected || !got) << label();
          } else {
            EXPECT_EQ(got, expected) << label();
          }
          ++(got ? read : refused);
        }
      }
    }
  }
  // Both verdicts are reached.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

// A derived picture is made of HEVC pictures alone, never of itself nor of
// another derived picture; all that comes with a picture is HEVC, or
// metadata.
TEST(SipsHeif, DerivedPicturesAreMadeOfHevcPicturesAlone) {
  using namespace heif_support;
  files_support::TempDir dir{"velk-sips-heif-shapes"};
  const Item copy{1, "iden", 64, 64, "", "", ""};
  Item lying_grid = grid(2, 1, 1, 12'000, 12'000);
  lying_grid.width = lying_grid.height = 64;
  struct Case {
    std::string label;
    File file;
    bool read;
  } cases[] = {
      {"HEVC with an HEVC thumbnail and Exif",
       File{.items = {hevc(1), hevc(2), Item{3, "Exif", 0, 0, be32(0) + "Exif" + std::string(8, '\0'), "", ""}},
            .references = {{"thmb", 2, {1}}, {"cdsc", 3, {1}}}},
       true},
      {"a grid listing itself", File{.items = {grid(1, 1, 1, 64, 64)}, .references = {{"dimg", 1, {1}}}}, false},
      {"two grids listing each other",
       File{.items = {grid(1, 1, 1, 64, 64), grid(2, 1, 1, 64, 64)},
            .references = {{"dimg", 1, {2}}, {"dimg", 2, {1}}}},
       false},
      {"a copy of itself", File{.items = {copy}, .references = {{"dimg", 1, {1}}}}, false},
      {"a grid of a grid",
       File{.items = {grid(1, 1, 1, 64, 64), grid(2, 1, 1, 64, 64), hevc(3)},
            .references = {{"dimg", 1, {2}}, {"dimg", 2, {3}}}},
       false},
      {"a copy of a grid",
       File{.items = {copy, grid(2, 1, 1, 64, 64), hevc(3)}, .references = {{"dimg", 1, {2}}, {"dimg", 2, {3}}}},
       false},
      {"HEVC made of HEVC", File{.items = {hevc(1), hevc(2)}, .references = {{"dimg", 1, {2}}}}, false},
      {"HEVC with an AV1 thumbnail", File{.items = {hevc(1), av1(2)}, .references = {{"thmb", 2, {1}}}}, false},
      {"HEVC described by AV1", File{.items = {hevc(1), av1(2)}, .references = {{"cdsc", 2, {1}}}}, false},
      {"HEVC with a thumbnail of 12000 x 12000",
       File{.items = {hevc(1), lying_grid, hevc(3)}, .references = {{"thmb", 2, {1}}, {"dimg", 2, {3}}}}, false},
      {"a tile with an AV1 thumbnail",
       File{.items = {grid(1, 1, 1, 64, 64), hevc(2), av1(3)}, .references = {{"dimg", 1, {2}}, {"thmb", 3, {2}}}},
       false},
  };
  for (const auto& c : cases) expect_heif(dir.path(), c.label, c.file, c.read);
}

// A HEIC holds at most 32 million pixels: a larger picture is made as large
// as a -Z within them makes it, whatever its shape.
TEST(SipsHeicSize, IsThePictureOwnOrTheLargestAZWithinTheBudget) {
  struct Case {
    std::pair<unsigned long, unsigned long> picture, heic;
  } cases[] = {
      {{8000, 4000}, {8000, 4000}},
      {{4000, 8000}, {4000, 8000}},
      {{65'000, 1}, {65'000, 1}},
      // 32,008,000 pixels: -Z 7999 makes 4001 x 7999 / 8000 = 4000.49 rows.
      {{8000, 4001}, {7999, 4000}},
      {{4001, 8000}, {4000, 7999}},
      {{8000, 8000}, {5656, 5656}},  // 5657 squared is 32,001,649
      // -Z 43829 makes 730.48 rows; -Z 43830 makes 731, and 32,039,730.
      {{60'000, 1000}, {43'829, 730}},
      {{1000, 60'000}, {730, 43'829}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velk_mac::heic_size(c.picture.first, c.picture.second), c.heic)
        << c.picture.first << " x " << c.picture.second;
  }
}

// What velk-mac reads and writes stays within 1 GiB, each run's peak as
// wait4 gives it: a picture past the reading caps is refused from its
// header, whatever it is to become, within 64 MiB; a picture past the HEIC
// budget is written at the size above. One test a row: a HEIC of 32 million
// pixels takes its encoder some 15 s of processor time.
struct Bound {
  std::string name;
  uint32_t width, height;  // of a grey PNG, small on disk
  std::vector<std::string> options;
  std::vector<std::string> formats;
  bool made;
  std::pair<uint32_t, uint32_t> heic_size;
};

void PrintTo(const Bound& b, std::ostream* out) { *out << b.name; }

class SipsBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(SipsBounds, PicturesPastTheCapsAreRefusedAndHeicsKeptToTheirBudget) {
  const Bound& c = GetParam();
  files_support::TempDir dir{"velk-sips-bounds"};
  const fs::path source = dir / "picture.png";
  files_support::write_file(source, picture_kinds::png_bomb(c.width, c.height));
  for (const auto& format : c.formats) {
    const fs::path out = dir / ("made." + format);
    std::vector<std::string> args{"-s", "format", format};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {source.string(), "--out", out.string()});
    // A bound for a run that hangs, far over a sanitized run on a busy machine.
    const auto ended = run_sips(VELK_MAC_PATH, args, {}, 600'000);
    EXPECT_EQ(ended.status, c.made ? 0 : 1) << format;
    EXPECT_EQ(fs::exists(out), c.made) << format;
    if (format == "heic" && c.made) {
      EXPECT_EQ(heif_support::primary_size(read_file(out)), c.heic_size) << format;
    }
    if (peak_support::kBoundsHeld) {
      EXPECT_LT(ended.peak_kb, (c.made ? 1024 : 64) * peak_support::kMiB) << format << ": kB at its peak";
    }
    fs::remove(out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SipsBounds,
    ::testing::Values(
        Bound{"Wide65000", 65'000, 1, {}, {"jpeg", "png", "tiff", "gif", "bmp"}, true, {}},
        Bound{"Wide65001", 65'001, 1, {}, {"jpeg", "png", "tiff", "gif", "bmp", "webp", "heic"}, false, {}},
        Bound{"Pixels144Million", 12'000, 12'000, {}, {"jpeg", "png", "tiff", "gif", "bmp", "webp", "heic"}, false, {}},
        // Twice the budget, kept by a -Z larger than the picture: written
        // at the budget itself, whose encoding is the costliest a HEIC gets.
        Bound{"Heic8000x8000", 8000, 8000, {"-Z", "16384"}, {"heic"}, true, {5656, 5656}}),
    [](const auto& info) { return info.param.name; });

// The peak resident sizes, in kB, of velk-mac ("velk-mac") and of its reader
// ("reader") in a run with the reader probe preloaded and VELK_PROBE_PEAKS
// set to `peaks`.
std::map<std::string, long> peaks_in(const fs::path& peaks) {
  std::map<std::string, long> out;
  std::istringstream in(read_file(peaks));
  std::string name;
  for (long kb = 0; in >> name >> kb;) out[name] = kb;
  return out;
}

// The peak a run reports is velk-mac's and its reader's own: this process
// having held far more than the bound before starting it counts for nothing.
TEST(SipsPeak, IsVelkMacsOwnWhateverTheTestHeldBefore) {
  files_support::TempDir dir{"velk-sips-peak"};
  const fs::path drawn = dir / "drawn.png", made = dir / "made.jpg", peaks = dir / "peaks";
  ASSERT_TRUE(picture_support::draw_png(drawn.string(), 90, 60, {{"Hi", 10, 40}}));
  constexpr size_t kHeld = size_t{256} << 20;
  void* held = ::mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(held, MAP_FAILED);
  std::memset(held, 1, kHeld);
  ::munmap(held, kHeld);
  const auto ended =
      run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", drawn.string(), "--out", made.string()},
               {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_PEAKS=" + peaks.string()}, 60'000);
  EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status;
  EXPECT_EQ(read_file(made).substr(0, 3), "\xff\xd8\xff");
  const auto peak = peaks_in(peaks);
  ASSERT_TRUE(peak.count("velk-mac") && peak.count("reader")) << read_file(peaks);
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(ended.peak_kb, 64 * peak_support::kMiB) << "kB at its peak";
    EXPECT_LT(peak.at("velk-mac"), 64 * peak_support::kMiB) << "velk-mac's own peak, kB";
    EXPECT_LT(peak.at("reader"), 64 * peak_support::kMiB) << "its reader's peak, kB";
  }
}

// Genuine pictures within the caps, written as what costs most: velk-mac
// and its reader together stay within 1 GiB, each counted at its own peak
// (so at least what both hold at any one moment). One test a row: each
// takes its encoder seconds of processor time.
struct Large {
  std::string name;
  uint32_t side;
  bool detailed;  // 8-bit RGB noise, else 16-bit RGBA as large as its pixels
  std::vector<std::string> options;
  std::string head;  // what the new file starts with
  uint64_t least;    // and its size at least
};

void PrintTo(const Large& l, std::ostream* out) { *out << l.name; }

class SipsLarge : public ::testing::TestWithParam<Large> {};

TEST_P(SipsLarge, BothProcessesTogetherStayWithin1GiB) {
  const Large& c = GetParam();
  files_support::TempDir dir{"velk-sips-large"};
  const fs::path source = dir / "scan.tif", out = dir / "made", peaks = dir / "peaks";
  if (c.detailed) {
    picture_kinds::tiff_noise(source, c.side, c.side);
  } else {
    picture_kinds::tiff_rgba16(source, c.side, c.side);
  }
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {source.string(), "--out", out.string()});
  const auto ended =
      run_sips(VELK_MAC_PATH, args,
               {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_PEAKS=" + peaks.string()}, 600'000);
  EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status;
  // Its first bytes alone: the whole is hundreds of MB.
  std::string head(c.head.size(), '\0');
  std::ifstream(out, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, c.head);
  EXPECT_GE(fs::file_size(out), c.least);
  const auto peak = peaks_in(peaks);
  ASSERT_TRUE(peak.count("velk-mac") && peak.count("reader")) << read_file(peaks);
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(peak.at("velk-mac") + peak.at("reader"), 1024 * peak_support::kMiB)
        << "kB at their peaks: velk-mac " << peak.at("velk-mac") << ", its reader " << peak.at("reader");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SipsLarge,
    ::testing::Values(
        // 81 million pixels, a 648 MB TIFF made into another.
        Large{"Tiff16BitRgba9000",
              9000,
              false,
              {"-s", "format", "tiff"},
              std::string("II*\0", 4),
              uint64_t{9000} * 9000 * 8},
        // Random pixels, at the best quality: the most a WebP encoder keeps.
        Large{"DetailedWebp5600", 5600, true, {"-s", "format", "webp", "-s", "formatOptions", "100"}, "RIFF", 1}),
    [](const auto& info) { return info.param.name; });

// The new file takes its name only once it is whole, unnamed until then or,
// where the file system makes no unnamed files, under a hidden name beside
// it; either way it gets the mode a file created by open gets, never
// replaces what is at the name, and leaves nothing else behind.
TEST(SipsNewFile, TakesItsNameWhenWholeAndLeavesNothingElse) {
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const bool unnamed : {true, false}) {
    for (const bool taken : {false, true}) {
      const std::string label = std::string(unnamed ? "unnamed" : "hidden name") + (taken ? ", name taken" : "");
      files_support::TempDir dir{"velk-sips-new-file"};
      const fs::path picture = dir / "picture.png", out = dir / "made.jpg";
      ASSERT_TRUE(picture_support::draw_png(picture.string(), 90, 60, {{"Hi", 10, 40}}));
      if (taken) files_support::write_file(out, "theirs");
      std::vector<std::string> env{std::string("LD_PRELOAD=") + VELK_READER_PROBE};
      if (!unnamed) env.push_back("VELK_PROBE_NO_TMPFILE=" + (dir / "refused").string());
      const auto ended =
          run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", picture.string(), "--out", out.string()}, env, 60'000);
      EXPECT_TRUE(ended.exited) << label;
      EXPECT_EQ(ended.status, taken ? 1 : 0) << label;
      auto names = entries(dir.path());
      std::sort(names.begin(), names.end());
      std::vector<std::string> left{"made.jpg", "picture.png"};
      if (!unnamed) left.push_back("refused");
      EXPECT_EQ(names, left) << label;
      if (!unnamed) {
        EXPECT_EQ(read_file(dir / "refused"), "O_TMPFILE refused\n") << label;
      }
      if (taken) {
        EXPECT_EQ(read_file(out), "theirs") << label;
      } else {
        EXPECT_EQ(read_file(out).substr(0, 3), "\xff\xd8\xff") << label;
        EXPECT_EQ(files_support::mode_of(out), 0666u & ~umask) << label;
      }
    }
  }
}

// The fence velk-mac puts around its reader, put up in a child of the
// test's own: each way of starting something fails with EPERM; a thread
// still starts. The child's exit status names the first way that did not
// fail.
TEST(SipsFence, NoProgramOrProcessStartsBehindItButThreadsDo) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!velk_mac::fence_reader(::open("/dev/null", O_RDONLY | O_CLOEXEC))) ::_exit(10);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != EPERM) ::_exit(11);
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    if (forked != -1 || errno != EPERM) ::_exit(12);
    ::execv("/bin/true", argv);
    if (errno != EPERM) ::_exit(13);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    ::_exit(ran ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
