#pragma once
// Files named as pictures whose bytes are something else (PostScript that
// reads a file or never ends, SVG and MVG that pull in a picture from
// another folder, plain text), a picture bomb, real pictures of one kind
// under another kind's name, AV1 pictures in HEIF files, HEIF pictures
// whose data declare more than their extents, and HEIF pictures cropped
// and turned, within the picture and past it. A stub `gs` for PATH records
// every start, so a test sees whether a reader handed a file to
// Ghostscript. velk-mac run as sips, bounded, with its peak memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "heif_support.h"
#include "picture_support.h"
#include "platform/run.h"

extern char** environ;

namespace picture_kinds {

namespace fs = std::filesystem;

enum class Make {
  postscript_reading_a_file,
  svg_with_outside_image,
  mvg,
  postscript_loop,
  bomb,
  png,
  jpeg,
  heic,
  heic_branded_avif,
  av1_under_mif1,
  av1_naming_avif_late,
  grid_larger_than_said,
  overlay_larger_than_said,
  hevc_larger_than_said,
  text,
  around_picture
};

// A HEIF file made around the 128 × 64 HEVC picture that the program's sips
// writes: its name; the properties given to the picture (or to the grid
// made of two copies of it, or to each of the grid's tiles), listed after
// its configuration and extents and before them; and the size a reader
// makes of it, none when it is refused.
struct Crop {
  enum Where { picture, grid, tiles };
  const char* name;
  std::vector<heif_support::Property> then, first;
  std::optional<std::pair<uint32_t, uint32_t>> shown;
  Where where = picture;
};

// libheif reports a picture's size as its clean aperture gives it, turned
// as its rotation turns it, and crops within the picture: a window reaching
// past it, by libheif's rounding, is decoded smaller than it is reported.
inline const std::vector<Crop>& crops() {
  using heif_support::clap;
  using heif_support::irot;
  constexpr uint32_t kMinus = 0xffffffff;  // -1, as a signed offset's numerator
  static const std::vector<Crop> all{
      {"crop100x50.heic", {{clap({100}, {50})}}, {}, {{100, 50}}},
      // Its edges at 14 1/12 and 114 1/12 across, 6 1/2 and 57 1/2 down.
      {"cropfractional.heic", {{clap({201, 2}, {101, 2}, {1, 3}, {kMinus, 4})}}, {}, {{101, 51}}},
      {"crop255halves.heic", {{clap({255, 2}, {64})}}, {}, {{128, 64}}},
      // The first column is rounded toward zero, the first row half up.
      {"wholeoffright.heic", {{clap({128}, {64}, {1, 2})}}, {}, {{128, 64}}},
      {"wholeoffleft.heic", {{clap({128}, {64}, {kMinus, 2})}}, {}, {{128, 64}}},
      {"wholeoffup.heic", {{clap({128}, {64}, {0}, {kMinus, 2})}}, {}, {{128, 64}}},
      {"cropturned.heic", {{clap({100}, {50})}, {irot(90)}}, {}, {{50, 100}}},
      {"turnedcrop.heic", {{irot(270)}, {clap({64}, {100})}}, {}, {{64, 100}}},
      {"cropmirrored.heic", {{clap({100}, {50})}, {heif_support::imir(0)}}, {}, {{100, 50}}},
      {"cropnotessential.heic", {{clap({100}, {50}), false}}, {}, {{100, 50}}},
      {"wholecropfirst.heic", {}, {{clap({128}, {64})}}, {{128, 64}}},
      {"gridcropped.heic", {{clap({200}, {50})}}, {}, {{200, 50}}, Crop::grid},

      {"crop129x64.heic", {{clap({129}, {64})}}, {}, {}},
      {"crop200x100.heic", {{clap({200}, {100})}}, {}, {}},
      {"crop4096.heic", {{clap({4096}, {4096})}}, {}, {}},
      {"crop257halves.heic", {{clap({257, 2}, {64})}}, {}, {}},
      {"wholeoffdown.heic", {{clap({128}, {64}, {0}, {1, 2})}}, {}, {}},
      {"cropdenominator0.heic", {{clap({128, 0}, {64})}}, {}, {}},
      {"cropnumerator2to31.heic", {{clap({0x8000'0000}, {64})}}, {}, {}},
      {"turncrop128x64.heic", {{irot(90)}, {clap({128}, {64})}}, {}, {}},
      // libheif reports no change listed before the extents, and decodes it.
      {"cropfirst.heic", {}, {{clap({100}, {50})}}, {}},
      {"turnfirst.heic", {}, {{irot(90)}}, {}},
      {"twocrops.heic", {{clap({100}, {50})}, {clap({100}, {50})}}, {}, {}},
      {"croppastnotessential.heic", {{clap({200}, {100}), false}}, {}, {}},
      {"gridcroppast.heic", {{clap({257}, {64})}}, {}, {}, Crop::grid},
      {"tilescroppast.heic", {{clap({129}, {64})}}, {}, {}, Crop::tiles},
  };
  return all;
}

// The file `crop` makes of `picture`.
inline heif_support::File file_of(const Crop& crop, heif_support::Item picture) {
  if (crop.where != Crop::grid) {
    picture.then = crop.then;
    picture.first = crop.first;
  }
  if (crop.where == Crop::picture) return {.items = {picture}};
  heif_support::Item grid = heif_support::grid(1, 1, 2, 2 * picture.width, picture.height);
  if (crop.where == Crop::grid) {
    grid.then = crop.then;
    grid.first = crop.first;
  }
  heif_support::File f{.items = {grid}, .references = {{"dimg", 1, {}}}};
  for (const uint32_t id : {2u, 3u}) {
    picture.id = id;
    f.items.push_back(picture);
    f.references[0].to.push_back(id);
  }
  return f;
}

struct Sample {
  const char* name;  // the file's name: what a caller judges by
  Make make;
  bool picture;  // one of the kinds that is read
  const Crop* crop = nullptr;
};

inline const std::vector<Sample>& samples() {
  static const std::vector<Sample> all{
      {"holiday.png", Make::postscript_reading_a_file, false},
      {"drawing.png", Make::svg_with_outside_image, false},
      {"vector.jpg", Make::mvg, false},
      {"loop.heic", Make::postscript_loop, false},
      {"bomb.png", Make::bomb, false},
      {"screen.heic", Make::png, true},
      {"photo.png", Make::jpeg, true},
      {"scan.png", Make::heic, true},
      {"branded.heic", Make::heic_branded_avif, false},
      {"plain.heic", Make::av1_under_mif1, false},
      {"late.heic", Make::av1_naming_avif_late, false},
      {"grid.heic", Make::grid_larger_than_said, false},
      {"overlay.heic", Make::overlay_larger_than_said, false},
      {"sequence.heic", Make::hevc_larger_than_said, false},
      {"notes.png", Make::text, false},
  };
  static const std::vector<Sample> with_crops = [] {
    std::vector<Sample> out = all;
    for (const Crop& c : crops()) out.push_back({c.name, Make::around_picture, c.shown.has_value(), &c});
    return out;
  }();
  return with_crops;
}

inline void PrintTo(const Sample& s, std::ostream* out) { *out << s.name; }

// For test names: the file's name without its dot.
inline std::string label(const Sample& s) {
  std::string out;
  for (const char* c = s.name; *c; ++c)
    if (*c != '.') out += *c;
  return out;
}

namespace detail {

// What cannot be made throws: the test or the benchmark that asked ends.
inline void write(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
  fs::permissions(path, mode);
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void draw(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  if (!picture_support::draw_png(path.string(), width, height, {{"Hi", 10, height / 2.0}}, height / 3.0))
    throw std::runtime_error("could not draw " + path.string());
}

inline uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// Deflate's bit order: fields from their lowest bit, Huffman codes from
// their highest.
struct Bits {
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  void bit(uint32_t b) {
    acc |= (b & 1u) << held;
    if (++held == 8) {
      out += static_cast<char>(acc);
      acc = 0;
      held = 0;
    }
  }
  void field(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bit(v >> i);
  }
  void code(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i);
  }
  std::string done() {
    if (held) out += static_cast<char>(acc);
    return out;
  }
};

}  // namespace detail

// A PNG of width × height black grey pixels, deflated with copies of 258
// bytes (about a thousand to one): small on disk, huge once decoded.
inline std::string png_bomb(uint32_t width, uint32_t height) {
  const uint64_t total = uint64_t{height} * (uint64_t{width} + 1);  // a filter byte before each row
  detail::Bits bits;
  bits.field(1, 1);    // the last block
  bits.field(1, 2);    // fixed codes
  bits.code(0x30, 8);  // the literal 0
  uint64_t left = total - 1;
  for (; left >= 258; left -= 258) {
    bits.code(0xC5, 8);  // length 258
    bits.code(0, 5);     // distance 1
  }
  for (; left > 0; --left) bits.code(0x30, 8);
  bits.code(0, 7);  // end of block
  const uint32_t adler = static_cast<uint32_t>(total % 65521) << 16 | 1u;
  const std::string zlib = std::string("\x78\x01", 2) + bits.done() + detail::be32(adler);
  const std::string ihdr = detail::be32(width) + detail::be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + detail::chunk("IHDR", ihdr) + detail::chunk("IDAT", zlib) +
         detail::chunk("IEND", "");
}

namespace detail {

// The head of an uncompressed TIFF of width × height pixels, RGB or RGBA
// (unassociated alpha) by `samples`, of `bits` a sample, in strips of 64
// rows; its pixels follow it. The head, and the pixels' size.
inline std::pair<std::string, uint64_t> tiff_head(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits) {
  const auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const auto le32 = [&](uint32_t v) { return le16(v) + le16(v >> 16); };
  constexpr uint32_t kRows = 64;
  const uint32_t strips = (height + kRows - 1) / kRows;
  const uint64_t row_bytes = uint64_t{width} * samples * bits / 8;
  const uint16_t tags = samples == 4 ? 11 : 10;
  const uint32_t depths = 8 + 2 + tags * 12 + 4, offsets = depths + 2 * samples, counts = offsets + 4 * strips;
  const uint32_t pixels = counts + 4 * strips;
  if (pixels + row_bytes * height > UINT32_MAX) throw std::runtime_error("too large for a TIFF");
  const auto tag = [&](uint16_t id, uint16_t type, uint32_t count, uint32_t value) {
    return le16(id) + le16(type) + le32(count) + (type == 3 && count == 1 ? le16(value) + le16(0) : le32(value));
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  std::string head = std::string("II*\0", 4) + le32(8) + le16(tags) + tag(256, kLong, 1, width) +
                     tag(257, kLong, 1, height) + tag(258, kShort, samples, depths) + tag(259, kShort, 1, 1) +
                     tag(262, kShort, 1, 2) + tag(273, kLong, strips, offsets) + tag(277, kShort, 1, samples) +
                     tag(278, kLong, 1, kRows) + tag(279, kLong, strips, counts) + tag(284, kShort, 1, 1);
  if (samples == 4) head += tag(338, kShort, 1, 2);
  head += le32(0);
  for (uint16_t i = 0; i < samples; ++i) head += le16(bits);
  for (uint32_t s = 0; s < strips; ++s) head += le32(static_cast<uint32_t>(pixels + s * kRows * row_bytes));
  for (uint32_t s = 0; s < strips; ++s)
    head += le32(static_cast<uint32_t>(std::min(kRows, height - s * kRows) * row_bytes));
  return {head, row_bytes * height};
}

}  // namespace detail

// An uncompressed TIFF of width × height pixels of 16-bit RGBA, at `path`:
// as large as its pixels, but sparse on disk. All of it is transparent black
// but its first pixel, so that no writer takes it for grey and makes it
// smaller.
inline void tiff_rgba16(const fs::path& path, uint32_t width, uint32_t height) {
  const auto [head, size] = detail::tiff_head(width, height, 4, 16);
  detail::write(path, head + std::string("\xff\xff\xe8\x03\x03\x00\xff\xff", 8));
  fs::resize_file(path, head.size() + size);
}

// An uncompressed TIFF of width × height pixels of 8-bit RGB noise, at
// `path`: as detailed as a picture can be, which is what costs an encoder
// most.
inline void tiff_noise(const fs::path& path, uint32_t width, uint32_t height) {
  const auto [head, size] = detail::tiff_head(width, height, 3, 8);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  uint64_t state = 0x9E3779B97F4A7C15u;
  std::string chunk(1 << 20, '\0');
  for (uint64_t left = size; left > 0;) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(chunk.data() + i, &state, 8);
    }
    const uint64_t n = std::min<uint64_t>(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// A picture of the kind `format` ("jpeg", "heic"), made by the program's
// sips from a PNG drawn here.
inline void convert_drawing(const fs::path& out, const std::string& format, int width = 120, int height = 80) {
  const fs::path png = out.parent_path() / ("drawn-" + format + ".png");
  detail::draw(png, width, height);
  auto ran = actions::run("/usr/bin/sips", {"-s", "format", format, png.string(), "--out", out.string()},
                          std::chrono::seconds(60));
  if (!ran.ok() || !ran.value().ok)
    throw std::runtime_error("sips did not make a " + format + ": " + (ran.ok() ? ran.value().err : ran.error()));
  fs::remove(png);
}

// The 128 × 64 HEVC picture that the program's sips writes as a HEIC, as
// item `id`; made in `dir` and gone from it.
inline heif_support::Item hevc_picture(const fs::path& dir, uint32_t id = 1) {
  const fs::path heic = dir / "drawn-128x64.heic";
  convert_drawing(heic, "heic", 128, 64);
  auto picture = heif_support::hevc_of(detail::read(heic), id);
  fs::remove(heic);
  return picture;
}

// Writes `sample` into `dir` (with what it points at: a 0600 secret.txt, a
// picture in a folder beside `dir`) and answers its path.
inline fs::path make(const fs::path& dir, const Sample& sample) {
  const fs::path path = dir / sample.name;
  const fs::path elsewhere = dir.parent_path() / (dir.filename().string() + "-elsewhere") / "other.png";
  switch (sample.make) {
    case Make::postscript_reading_a_file:
      detail::write(dir / "secret.txt", "the secret\n", fs::perms(0600));
      detail::write(path, "%!PS\n/Courier findfont 20 scalefont setfont 10 10 moveto\n(" +
                              (dir / "secret.txt").string() + ") (r) file 100 string readline pop show showpage\n");
      break;
    case Make::svg_with_outside_image:
      detail::draw(elsewhere, 20, 20);
      detail::write(path,
                    "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" height=\"20\"><image width=\"20\" "
                    "height=\"20\" xlink:href=\"" +
                        elsewhere.string() + "\"/></svg>\n");
      break;
    case Make::mvg:
      detail::draw(elsewhere, 20, 20);
      detail::write(path, "push graphic-context\nviewbox 0 0 20 20\nimage over 0,0 20,20 \"" + elsewhere.string() +
                              "\"\npop graphic-context\n");
      break;
    case Make::postscript_loop: detail::write(path, "%!PS\n{ } loop\n"); break;
    // 144 million pixels: over the cap, and 1.15 GB as 16-bit RGBA.
    case Make::bomb: detail::write(path, png_bomb(12000, 12000)); break;
    case Make::png: detail::draw(path, 120, 80); break;
    case Make::jpeg: convert_drawing(path, "jpeg"); break;
    case Make::heic: convert_drawing(path, "heic"); break;
    // The same HEVC picture under AVIF's major brand: AVIF is not read.
    case Make::heic_branded_avif: {
      convert_drawing(path, "heic");
      std::string bytes = detail::read(path);
      if (bytes.substr(4, 8) != "ftypheic") throw std::runtime_error("sips made a HEIC of another brand");
      detail::write(path, bytes.replace(8, 4, "avif"));
      break;
    }
    // AV1 pictures in HEIF files that do not say so where a first look
    // reads: AVIF is not read, whatever the brands.
    case Make::av1_under_mif1:
      detail::write(path, heif_support::bytes(
                              {.major = "mif1", .compatible = {"mif1", "miaf"}, .items = {heif_support::av1(1)}}));
      break;
    case Make::av1_naming_avif_late: {
      std::vector<std::string> brands{"mif1", "heic"};
      brands.insert(brands.end(), 1100, "miaf");  // past the first 4 KiB
      brands.push_back("avif");
      detail::write(path, heif_support::bytes({.compatible = brands, .items = {heif_support::av1(1)}}));
      break;
    }
    // A grid and an overlay of one small HEVC picture whose data declare far
    // more than their extents: a decoder makes a canvas of 16000 x 16000
    // and of 12000 x 12000, over the caps, which see 64 x 64.
    case Make::grid_larger_than_said:
    case Make::overlay_larger_than_said: {
      auto derived = sample.make == Make::grid_larger_than_said ? heif_support::grid(1, 1, 1, 16'000, 16'000)
                                                                : heif_support::overlay(1, 12'000, 12'000, {{0, 0}});
      derived.width = derived.height = 64;
      detail::write(path,
                    heif_support::bytes({.items = {derived, heif_support::hevc(2)}, .references = {{"dimg", 1, {2}}}}));
      break;
    }
    // An HEVC picture whose parameters say 10240 x 10240 where its extents
    // say 64 x 64.
    case Make::hevc_larger_than_said: {
      auto picture = heif_support::hevc_saying(1, 10'240, 10'240);
      picture.width = picture.height = 64;
      detail::write(path, heif_support::bytes({.items = {picture}}));
      break;
    }
    case Make::text: detail::write(path, "Just a few words, named like a picture.\n"); break;
    case Make::around_picture:
      detail::write(path, heif_support::bytes(file_of(*sample.crop, hevc_picture(dir))));
      break;
  }
  return path;
}

// A `gs` that appends its arguments to `log` and, for a program that loops,
// never ends. Put its folder first on PATH.
inline void stub_ghostscript(const fs::path& folder, const fs::path& log) {
  detail::write(folder / "gs",
                "#!/bin/sh\necho \"$@\" >> \"" + log.string() +
                    "\"\nfor a; do [ \"$prev\" = -- ] && in=$a; prev=$a; done\n"
                    "grep -q loop \"$in\" 2>/dev/null && exec sleep 600\nexit 0\n",
                fs::perms(0755));
}

// How one run of velk-mac ended.
struct Ended {
  bool exited = false;  // by itself, with `status`; else killed at the bound
  int status = -1;
  long peak_kb = 0;  // the largest resident set it, or its reader, had
  long pair_kb = 0;  // the most it and its reader held at one moment, when sampled
};

namespace detail {

// The resident size of process `pid`, in kB; 0 when it is gone.
inline long resident_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// What the processes below process `pid` hold now, in kB.
inline long descendants_kb(const std::string& pid) {
  long kb = 0;
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (std::string child; children >> child;) kb += resident_kb(child) + descendants_kb(child);
  return kb;
}

}  // namespace detail

// Starts `velk_mac` as sips with `args`, `env` ("NAME=value") in place of
// this process's values of those names, in a process group of its own; its
// standard output goes to /dev/null, its standard error to the new file
// `errors` when one is named. Its process id. With `peak_report`, it is
// started by velk_peak_runner, which writes its peak into that file and whose
// process id this is.
inline pid_t start_sips(const std::string& velk_mac, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& errors = {},
                        const std::string& peak_report = {}) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    bool replaced = false;
    for (const auto& mine : env) replaced |= kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) envs.emplace_back(kv);
  }
  std::vector<char*> envp, argv;
  std::string program = velk_mac;
  if (!peak_report.empty()) {
#ifdef VELK_PEAK_RUNNER
    // A library preloaded into velk-mac is not loaded into the runner too.
    for (auto& e : envs)
      if (e.starts_with("LD_PRELOAD=")) e.replace(0, 3, "VELK_PEAK_");
    program = VELK_PEAK_RUNNER;
    argv = {program.data(), const_cast<char*>(peak_report.c_str()), const_cast<char*>(velk_mac.c_str())};
#else
    throw std::runtime_error("a peak needs velk_peak_runner (VELK_PEAK_RUNNER)");
#endif
  }
  for (auto& e : envs) envp.push_back(e.data());
  argv.push_back(const_cast<char*>("/usr/bin/sips"));
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // What it made is not wanted on standard output; its reasons stay on
  // standard error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  pid_t pid = 0;
  const int e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) throw std::runtime_error("velk-mac did not start: " + std::to_string(e));
  return pid;
}

// start_sips, and the run's group killed when it has not ended within
// `bound_ms`. With `sample_ms`, what it and its reader hold together is
// sampled that often; its standard error goes to `errors` when one is named.
// Its peak is its own and its reader's, whatever this process held before.
inline Ended run_sips(const std::string& velk_mac, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int bound_ms, int sample_ms = 0,
                      const std::string& errors = {}) {
  std::string report = (std::filesystem::temp_directory_path() / "velk-sips-peak-XXXXXX").string();
  const int report_fd = ::mkstemp(report.data());
  if (report_fd < 0) throw std::runtime_error("no file for velk-mac's peak: " + std::string(std::strerror(errno)));
  ::close(report_fd);
  pid_t pid = -1;
  try {
    pid = start_sips(velk_mac, args, env, errors, report);
  } catch (...) {
    ::unlink(report.c_str());
    throw;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  long pair_kb = 0;
  bool ended = false;
  if (pidfd >= 0 && sample_ms > 0) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!ended && std::chrono::steady_clock::now() < bound) {
      pair_kb = std::max(pair_kb, detail::descendants_kb(std::to_string(pid)));
      pollfd p{pidfd, POLLIN, 0};
      ended = ::poll(&p, 1, sample_ms) == 1;
    }
  } else if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, bound_ms) == 1;
  }
  if (!ended) ::kill(-pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Killed, the runner wrote nothing: its own count, which holds this
  // process's peak too, is then all there is.
  long peak_kb = usage.ru_maxrss;
  if (long own = 0; std::ifstream(report) >> own) peak_kb = own;
  ::unlink(report.c_str());
  return Ended{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, peak_kb, pair_kb};
}

}  // namespace picture_kinds
