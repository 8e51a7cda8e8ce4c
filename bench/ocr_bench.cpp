// Text recognition: its time and its peak memory. This build recognises in a
// process of its own, velk-recognize (beside this program); another build
// named with --other is an earlier one's recognition module, which
// recognised in the process that called it.
//
// Time: ocr::recognize of a rendered 1440 × 900 screenshot and of a 200 × 100
// picture of a word (what snippets and tidying by content read one after
// another, where each process's fixed cost counts), beside the tesseract
// command on the same files, limited to one thread as recognize runs, and
// beside the other build in turn. As in the program, where the blocking pool
// hands each call to any of its threads, each timed call runs on a thread of
// its own, after a first call on the main thread. Processor time is this
// process's and its waited children's together (RUSAGE_SELF and
// RUSAGE_CHILDREN), so that the recogniser's process counts. Prints the
// median of each, in wall and in processor time, their ratios, and the load.
//
// Memory: pictures that fill the caps, and some over them, each recognised in
// a process of its own, forked before any recognition: its peak resident
// size (ru_maxrss from wait4, which counts the recogniser's), its time and
// its answer. The pictures are made with gm (GraphicsMagick) and cairo; then
// GIFs of many frames and of a huge one, beside the other build (the two in
// turn, each in a process of its own).
//
// Padded: a 30000 × 30000 GIF and a 5793 × 5793 RGBA PNG, both over the caps,
// each followed by 250 MiB of zeros, recognised `runs` times in processes of
// their own, this build and the other in turn: the range of the time to the
// answer and of the peak (ru_maxrss).
//
// Hostile: pictures whose cost lies beside their pixels or in their layout
// (support/hostile_pictures.h: TIFFs whose tags share one 120 MiB value, a PNG
// of 140 text chunks of 7.9 MB each, impulse noise, 16 million 1 × 1 tiles, a
// JPEG frame behind 250 MiB of stray bytes), the same way: time, processor
// time and peak, with the default budget.
//   bench_ocr [runs] [time|memory|gif|padded|hostile] [--other PATH-TO-libvelk_recognition.so]
//   (gif, padded, hostile: those alone; every part but hostile when none is named)
#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ocr.h"
#include "gif_support.h"
#include "hostile_pictures.h"
#include "platform/text_recognition.h"
#include "util/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"quarterly", "report", "shows", "steady", "growth", "across", "every",
                              "region",    "while",  "costs", "stayed", "flat",   "for",    "the",
                              "third",     "month",  "in",    "a",      "row"};

// Lines of the words from (x, y) down, each about `width` wide.
void write_lines(cairo_t* cr, double x, double y, double width, double pitch, int count) {
  for (int line = 0; line < count; ++line) {
    std::string text;
    for (int w = 0; w < 400; ++w) {
      std::string next = text + kWords[(line * 7 + w) % 19] + " ";
      cairo_text_extents_t extents;
      cairo_text_extents(cr, next.c_str(), &extents);
      if (extents.x_advance > width) break;
      text = std::move(next);
    }
    cairo_move_to(cr, x, y + line * pitch);
    cairo_show_text(cr, text.c_str());
  }
}

void draw(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1440, 900);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.95);
  cairo_paint(cr);
  // A menu bar, a sidebar and a document window.
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.88);
  cairo_rectangle(cr, 0, 0, 1440, 26);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 300, 60, 1080, 800);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  const char* menu[] = {"File", "Edit", "View", "Window", "Help"};
  for (int i = 0; i < 5; ++i) {
    cairo_move_to(cr, 20 + i * 70, 18);
    cairo_show_text(cr, menu[i]);
  }
  for (int i = 0; i < 20; ++i) {
    cairo_move_to(cr, 20, 80 + i * 36);
    cairo_show_text(cr, ("Folder number " + std::to_string(i + 1)).c_str());
  }
  cairo_set_font_size(cr, 16);
  for (int line = 0; line < 30; ++line) {
    std::string text;
    for (int w = 0; w < 11; ++w) text += std::string(kWords[(line * 7 + w) % 19]) + " ";
    cairo_move_to(cr, 330, 100 + line * 25);
    cairo_show_text(cr, text.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// A 200 × 100 picture of one word, as a small picture in a folder would be.
void draw_small(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 100);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  cairo_move_to(cr, 20, 62);
  cairo_show_text(cr, "Invoice");
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// A whole 7680 × 4320 screen full of text (cairo writes it as 8-bit RGB).
bool draw_full_screen(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 7680, 4320);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 28);
  write_lines(cr, 60, 80, 7500, 56, 76);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// A picture of `width` × `height` with one line of coloured text on a
// coloured ground, written by gm with `options` (its kind and depth) as
// `format`:path.
bool gm_picture(const std::string& path, int width, int height, const std::string& options, const std::string& format) {
  const std::string command = "gm convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                              " 'xc:#fff8d0' -fill '#1030c0' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                              " -pointsize 32 -draw \"text 40,80 'Quarterly report shows steady growth'\" " +
                              options + " " + format + ":" + path + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

uint32_t crc32(uint32_t crc, const char* data, size_t size) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  crc ^= 0xffffffffu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The PNG at `from` with a private chunk of zeros before its end, so that the
// file at `to` is `size` bytes.
bool pad_png(const std::string& from, const std::string& to, size_t size) {
  const std::string png = read_file(from);
  if (png.size() < 12 + 12 || size < png.size() + 12) return false;
  std::ofstream out(to, std::ios::binary);
  const auto put32 = [&](uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.write(b, 4);
  };
  out.write(png.data(), static_cast<std::streamsize>(png.size() - 12));
  const size_t length = size - png.size() - 12;
  put32(static_cast<uint32_t>(length));
  uint32_t crc = crc32(0, "paDd", 4);
  out.write("paDd", 4);
  const std::string zeros(1 << 20, '\0');
  for (size_t left = length; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    out.write(zeros.data(), static_cast<std::streamsize>(n));
    crc = crc32(crc, zeros.data(), n);
    left -= n;
  }
  put32(crc);
  out.write(png.data() + png.size() - 12, 12);
  return static_cast<bool>(out);
}

// The header of a PNG, as "W × H, D-bit colour type C".
std::string png_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[26] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  if (!in) return "?";
  if (std::string_view(reinterpret_cast<const char*>(b) + 1, 3) != "PNG") return "not a PNG";
  const auto be = [&](int at) { return (uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; };
  return std::to_string(be(16)) + " x " + std::to_string(be(20)) + ", " + std::to_string(b[24]) + "-bit, colour type " +
         std::to_string(b[25]);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// A recognition: the text read, or the error.
using Recognize = std::function<velk::Result<std::string>(const std::string&)>;

velk::Result<std::string> this_build(const std::string& path) { return ocr::recognize(path); }

// Recognition by the module at `module` (another build's), opened in the
// process that calls it.
Recognize by_module(const std::string& module) {
  return [module](const std::string& path) -> velk::Result<std::string> {
    // The table of an earlier build's module, which recognised in the
    // process that called it.
    struct Table {
      velk::Result<std::vector<platform::RecognizedLine>> (*recognize_text)(const std::string&);
    };
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto entry =
        handle ? reinterpret_cast<const Table* (*)()>(::dlsym(handle, "velk_recognition_module")) : nullptr;
    if (!entry) return velk::Err{"cannot open " + module};
    auto lines = entry()->recognize_text(path);
    if (!lines.ok()) return velk::Err{lines.error()};
    std::string text;
    for (const auto& line : lines.value()) text += line.text + "\n";
    return text;
  };
}

struct Measured {
  double seconds = 0, processor = 0;
  long peak_kb = 0, before_kb = 0;
  std::string answer;
};

// Recognises `path` in a forked process: its time to the answer, its
// processor time and peak as wait4 gives them (the recogniser's process
// counted), what it held before, and the answer.
Measured measure(const std::string& path, const Recognize& recognize) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto text = recognize(path);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string line =
        std::to_string(seconds) + " " + std::to_string(before) + " " +
        (text.ok() ? "read, " + std::to_string(text.value().size()) + " characters" : "\"" + text.error() + "\"");
    ::_exit(::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) m.answer.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0) ::wait4(pid, &status, 0, &usage);
  m.peak_kb = usage.ru_maxrss;
  m.processor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  char* rest = nullptr;
  m.seconds = std::strtod(m.answer.c_str(), &rest);
  if (rest == m.answer.c_str()) return {0, m.processor, m.peak_kb, 0, "the process did not finish"};
  m.before_kb = std::strtol(rest, &rest, 10);
  m.answer.erase(0, static_cast<size_t>(rest - m.answer.c_str()) + 1);
  return m;
}

// Recognises `path` in a forked process and prints its peak.
void peak_of(const std::string& label, const std::string& path, const Recognize& recognize = this_build) {
  const Measured m = measure(path, recognize);
  std::printf("%-52s peak %6.1f MiB (held %.1f before), %6.2f s, processor %6.2f s: %s\n    %s, file %.1f MiB\n",
              label.c_str(), m.peak_kb / 1024.0, m.before_kb / 1024.0, m.seconds, m.processor, m.answer.c_str(),
              png_header(path).c_str(), static_cast<double>(read_file(path).size()) / (1 << 20));
  std::fflush(stdout);
}

// GIFs whose frames Leptonica would all decode, this build and `other` in
// turn.
void gif_memory(const std::filesystem::path& dir, const std::string& other) {
  using namespace gif_support;
  struct Case {
    std::string label, bytes;
  } cases[] = {
      {"a GIF of 200 frames of 2000 x 2000", gif(2000, 2000, std::vector<std::string>(200, frame(2000, 2000)))},
      {"a GIF of one 30000 x 30000 frame", gif(30'000, 30'000, {frame(30'000, 30'000)})},
  };
  std::printf("\nGIFs, each in a process of its own%s:\n", other.empty() ? "" : ", this build then the other");
  for (const auto& c : cases) {
    const auto path = (dir / "frames.gif").string();
    std::ofstream(path, std::ios::binary) << c.bytes;
    peak_of(c.label + " (" + std::to_string(c.bytes.size() / 1000) + " KB)", path);
    if (!other.empty()) peak_of("  the other build", path, by_module(other));
    std::remove(path.c_str());
  }
}

void memory(const std::filesystem::path& dir) {
  struct Shape {
    std::string label;
    int width, height;
    std::string options, format;
  };
  const Shape shapes[] = {
      {"a whole 7680 x 4320 screen, 8-bit RGBA", 7680, 4320, "", "PNG32"},
      {"a whole 7680 x 4320 screen, 8-bit RGB", 7680, 4320, "", "PNG24"},
      {"4096 x 4096, 16-bit RGBA (fills the cap)", 4096, 4096, "-type TrueColorMatte -depth 16", "PNG"},
      {"8192 x 4096, 8-bit palette (fills the cap)", 8192, 4096, "", "PNG8"},
      {"8192 x 4096, grey and alpha (fills the cap)", 8192, 4096, "-type GrayscaleMatte -depth 8", "PNG"},
      {"7071 x 7071, 8-bit grey (the pixel cap)", 7071, 7071, "-type Grayscale -depth 8", "PNG"},
      {"7071 x 7071, 1-bit grey (the pixel cap)", 7071, 7071, "-monochrome", "PNG"},
      {"10000 x 10000, 16-bit RGBA", 10'000, 10'000, "-type TrueColorMatte -depth 16", "PNG"},
      {"10000 x 10000, 8-bit grey", 10'000, 10'000, "-type Grayscale -depth 8", "PNG"},
      {"10000 x 10000, 8-bit palette", 10'000, 10'000, "", "PNG8"},
      {"8192 x 8192, grey and alpha", 8192, 8192, "-type GrayscaleMatte -depth 8", "PNG"},
  };
  std::printf("Peak memory of one recognition, each in a process of its own:\n");
  for (const auto& shape : shapes) {
    const auto path = (dir / "shape.png").string();
    if (!gm_picture(path, shape.width, shape.height, shape.options, shape.format)) {
      std::printf("%-52s gm could not make it\n", shape.label.c_str());
      continue;
    }
    peak_of(shape.label, path);
    if (shape.format == "PNG32") {
      const auto padded = (dir / "padded.png").string();
      if (pad_png(path, padded, 255u << 20)) peak_of("the same screen in a 255 MiB file", padded);
      std::remove(padded.c_str());
    }
    std::remove(path.c_str());
  }
  const auto full = (dir / "full.png").string();
  if (draw_full_screen(full)) peak_of("a whole 7680 x 4320 screen full of text", full);
  std::remove(full.c_str());
}

// "lowest–highest" of `values`, with `format` for each.
std::string range(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char low[32], high[32];
  std::snprintf(low, sizeof low, format, values.front());
  std::snprintf(high, sizeof high, format, values.back());
  return std::string(low) + "\u2013" + high;
}

void padded(const std::filesystem::path& dir, const std::string& other, int runs) {
  const std::string gif_path = (dir / "padded.gif").string(), png_path = (dir / "padded.png").string();
  {
    using namespace gif_support;
    std::ofstream(gif_path, std::ios::binary) << gif(30'000, 30'000, {frame(30'000, 30'000)});
  }
  if (!gm_picture(png_path, 5793, 5793, "", "PNG32")) {
    std::printf("gm could not make the PNG\n");
    return;
  }
  constexpr off_t kZeros = 250LL << 20;
  for (const auto& path : {gif_path, png_path}) {
    const off_t size = static_cast<off_t>(read_file(path).size());
    if (::truncate(path.c_str(), size + kZeros) != 0) std::printf("%s could not be padded\n", path.c_str());
  }
  std::printf("\nPictures over the caps followed by 250 MiB of zeros, %d runs each%s:\n", runs,
              other.empty() ? "" : ", this build and the other in turn");
  const std::pair<std::string, std::string> cases[] = {
      {"a 30000 x 30000 GIF", gif_path}, {"a 5793 x 5793 RGBA PNG (" + png_header(png_path) + ")", png_path}};
  for (const auto& [label, path] : cases) {
    std::vector<double> ours_s, ours_mib, theirs_s, theirs_mib;
    std::string ours_answer, theirs_answer;
    for (int i = 0; i < runs; ++i) {
      const Measured a = measure(path, this_build);
      ours_s.push_back(a.seconds);
      ours_mib.push_back(a.peak_kb / 1024.0);
      ours_answer = a.answer;
      if (other.empty()) continue;
      const Measured b = measure(path, by_module(other));
      theirs_s.push_back(b.seconds);
      theirs_mib.push_back(b.peak_kb / 1024.0);
      theirs_answer = b.answer;
    }
    std::printf("%s\n  this build   %s s, peak %s MiB: %s\n", label.c_str(), range(ours_s, "%.2f").c_str(),
                range(ours_mib, "%.0f").c_str(), ours_answer.c_str());
    if (!other.empty())
      std::printf("  other build  %s s, peak %s MiB: %s\n", range(theirs_s, "%.2f").c_str(),
                  range(theirs_mib, "%.0f").c_str(), theirs_answer.c_str());
  }
  std::remove(gif_path.c_str());
  std::remove(png_path.c_str());
}

// The hostile pictures, this build and the other in turn.
void hostile(const std::filesystem::path& dir, const std::string& other, int runs) {
  namespace hp = hostile_pictures;
  const std::string path = (dir / "hostile").string();
  struct Case {
    std::string label;
    std::function<void()> make;
  } cases[] = {
      {"TIFF 64 x 64 in one tile, 9 unknown tags on one 120 MiB value",
       [&] { hp::write_tag_bomb(path, 64, true, hp::unknown_tags(9)); }},
      {"TIFF 30000 x 30000 in tiles, 9 unknown tags on one 120 MiB value",
       [&] { hp::write_tag_bomb(path, 30'000, true, hp::unknown_tags(9)); }},
      {"TIFF 64 x 64 in one strip, 16 unknown tags on one 120 MiB value",
       [&] { hp::write_tag_bomb(path, 64, false, hp::unknown_tags(16)); }},
      {"TIFF 64 x 64 in one strip, 6 known tags on one 120 MiB value",
       [&] { hp::write_tag_bomb(path, 64, false, hp::known_tags()); }},
      {"PNG 200 x 100 with 140 zTXt of 7.9 MB each",
       [&] { hp::write(path, hp::blank_png_with(hp::text_chunks("zTXt", 140, std::string(7'900'000, 'a')))); }},
      {"PNG of 3000 x 3000 impulse noise", [&] { hp::write(path, hp::noise_png()); }},
      {"TIFF 4000 x 4000 in 16 million 1 x 1 JPEG tiles", [&] { hp::write_tiny_tiles(path); }},
      {"JPEG frame behind 250 MiB of stray bytes", [&] { hp::write_stray_jpeg(path); }},
  };
  double load_before[3] = {}, load_after[3] = {};
  ::getloadavg(load_before, 3);
  std::printf("\nHostile pictures, %d runs each%s (time, processor time, peak):\n", runs,
              other.empty() ? "" : ", this build and the other in turn");
  for (const auto& c : cases) {
    c.make();
    std::vector<Measured> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(measure(path, this_build));
      if (!other.empty()) theirs.push_back(measure(path, by_module(other)));
    }
    const auto line = [](const char* who, const std::vector<Measured>& ms) {
      std::vector<double> s, cpu, mib;
      for (const auto& m : ms) {
        s.push_back(m.seconds);
        cpu.push_back(m.processor);
        mib.push_back(m.peak_kb / 1024.0);
      }
      std::printf("  %-12s %s s, processor %s s, peak %s MiB: %s\n", who, range(s, "%.2f").c_str(),
                  range(cpu, "%.2f").c_str(), range(mib, "%.0f").c_str(), ms.back().answer.c_str());
    };
    std::printf("%s\n", c.label.c_str());
    line("this build", ours);
    if (!other.empty()) line("other build", theirs);
    std::fflush(stdout);
    std::remove(path.c_str());
  }
  ::getloadavg(load_after, 3);
  std::printf("load (1 min) %.2f before, %.2f after\n", load_before[0], load_after[0]);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Processor seconds, user and system, of this process's threads or of its
// children that have been waited for.
double cpu_seconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

struct Timed {
  double wall = 0, cpu = 0;
};

Timed time_command(const std::string& command) {
  const auto start = Clock::now();
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string other;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--other") {
      other = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  const int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
  const std::string part = args.size() > 1 ? args[1] : "";
  auto dir = velk::ScratchDir::make("velk-ocr-bench-");
  if (!dir.ok()) {
    std::fprintf(stderr, "no scratch folder: %s\n", dir.error().c_str());
    return 1;
  }
  if (part == "padded") {
    padded(dir.value().path(), other, runs);
    return 0;
  }
  if (part == "hostile") {
    hostile(dir.value().path(), other, runs);
    return 0;
  }
  if (part != "time") {
    if (part != "gif") memory(dir.value().path());
    gif_memory(dir.value().path(), other);
  }
  if (part == "gif") return 0;
  if (part == "memory") return 0;
  if (part.empty()) padded(dir.value().path(), other, runs);

  const std::string screen = (dir.value() / "screen.png").string(), small = (dir.value() / "small.png").string();
  draw(screen);
  draw_small(small);
  struct Way {
    std::string label;
    Recognize recognize;  // empty: the tesseract command
  };
  std::vector<Way> ways = {{"ocr::recognize, this build", this_build}};
  if (!other.empty()) ways.push_back({"ocr::recognize, the other build", by_module(other)});
  ways.push_back({"tesseract command, one thread", {}});
  double load_before[3] = {}, load_after[3] = {};
  ::getloadavg(load_before, 3);
  for (const auto& [label, path] : {std::pair<std::string, std::string>{"A 1440 x 900 screenshot", screen},
                                    std::pair<std::string, std::string>{"A 200 x 100 picture of a word", small}}) {
    for (const auto& way : ways) {
      if (!way.recognize) continue;
      if (auto first = way.recognize(path); !first.ok()) {
        std::fprintf(stderr, "%s: %s\n", way.label.c_str(), first.error().c_str());
        return 1;
      }
    }
    std::vector<std::vector<double>> wall(ways.size()), cpu(ways.size());
    std::vector<size_t> chars(ways.size());
    // The ways in turn, each run.
    for (int i = 0; i < runs; ++i) {
      for (size_t w = 0; w < ways.size(); ++w) {
        if (!ways[w].recognize) {
          const Timed one = time_command("OMP_THREAD_LIMIT=1 tesseract " + path + " - >/dev/null 2>&1");
          wall[w].push_back(one.wall);
          cpu[w].push_back(one.cpu);
          continue;
        }
        velk::Result<std::string> text = velk::Err{""};
        // The process's processor time counts any helper thread the call
        // starts, and the recogniser's process once it has been waited for.
        const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        std::thread([&] {
          const auto start = Clock::now();
          text = ways[w].recognize(path);
          wall[w].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }).join();
        cpu[w].push_back(cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before);
        if (!text.ok()) {
          std::fprintf(stderr, "%s: %s\n", ways[w].label.c_str(), text.error().c_str());
          return 1;
        }
        chars[w] = text.value().size();
      }
    }
    std::printf("\n%s (%zu characters read), medians of %d runs, the ways in turn:\n", label.c_str(), chars[0], runs);
    const size_t command = ways.size() - 1;
    for (size_t w = 0; w < ways.size(); ++w)
      std::printf("  %-34s %.3f s, processor %.3f s (%s)\n", ways[w].label.c_str(), median(wall[w]), median(cpu[w]),
                  range(cpu[w], "%.3f").c_str());
    for (size_t w = 0; w < command; ++w)
      std::printf("  %s / command: %.2f, processor %.2f\n", ways[w].label.c_str(),
                  median(wall[w]) / median(wall[command]), median(cpu[w]) / median(cpu[command]));
    if (ways.size() == 3)
      std::printf("  this build / the other build: %.2f, processor %.2f\n", median(wall[0]) / median(wall[1]),
                  median(cpu[0]) / median(cpu[1]));
  }
  ::getloadavg(load_after, 3);
  std::printf("\nload (1 min) %.2f before, %.2f after\n", load_before[0], load_after[0]);
  return 0;
}
