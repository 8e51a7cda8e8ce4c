// velk-mac as sips, with the arguments of a handed picture's JPEG, on files
// named as pictures whose bytes are something else, a picture bomb, a HEIF
// grid, overlay and HEVC picture whose data declare more than their
// extents, HEIF pictures cropped and turned within the picture and past it,
// and real pictures under another kind's name, beside another build of
// velk-mac (the one before a change), the two in turn: per file and build,
// the wall time of a run (median, min and max), its peak memory, how it
// ended (and whether its reader ended on a signal), the size of the JPEG it
// made, the programs it started (a stub gs first on PATH counts them) and
// the files it left in its temporary folder. Each run has the 20 s a handed
// picture has; one still going then is killed with its group, as the
// program kills it.
// Then conversions at the bounds, each with the 60 s a conversion has:
// large pictures made into HEICs, a HEIC read at the size the memory limit
// lets through, and a 16-bit TIFF as large as its pixels made into a TIFF:
// time, peak memory, how it ended, what it made. Peak memory as wait4 gives
// it (the larger of velk-mac's and its reader's), each one's (preloading the
// reader probe), their sum, and the most both held at one moment, sampled
// every 5 ms. With --caps, only the largest pictures read, each made into
// every kind.
//   bench_picture_kinds [--other PATH-TO-velk-mac] [--runs N] [--caps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "heif_support.h"
#include "picture_kinds.h"
#include "util/scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLimitMs = 20'000;

struct Runs {
  std::vector<double> seconds;
  long peak_kb = 0;
  std::vector<std::string> endings, made;
  size_t children = 0, left = 0;
};

void add_once(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

size_t lines_in(const fs::path& path) {
  std::ifstream in(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

size_t files_under(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) ++n;
  return n;
}

void run_once(const std::string& velk_mac, const fs::path& source, const fs::path& work, Runs& into) {
  const fs::path tmp = work / "tmp", log = work / "gs.log", out = work / "out.jpg", errors = work / "errors.txt";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  fs::remove(log);
  fs::remove(out);
  fs::remove(errors);
  const char* path = std::getenv("PATH");
  const auto start = std::chrono::steady_clock::now();
  const auto ended = picture_kinds::run_sips(
      velk_mac,
      {"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "1600", source.string(), "--out", out.string()},
      {"PATH=" + (work / "bin").string() + ":" + (path ? path : "/usr/bin"), "TMPDIR=" + tmp.string()}, kLimitMs, 0,
      errors.string());
  into.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  into.peak_kb = std::max(into.peak_kb, ended.peak_kb);
  std::string ending = !ended.exited ? "killed at 20 s" : "status " + std::to_string(ended.status);
  std::ifstream said(errors);
  const std::string signal = "the reader ended with signal ";
  for (std::string line; std::getline(said, line);)
    if (const auto at = line.find(signal); at != std::string::npos)
      ending += ", reader signal " + line.substr(at + signal.size());
  add_once(into.endings, ending);
  if (fs::exists(out)) {
    std::ifstream in(out, std::ios::binary);
    const auto [w, h] = picture_support::jpeg_size(std::string(std::istreambuf_iterator<char>(in), {}));
    add_once(into.made, std::to_string(w) + " x " + std::to_string(h));
  } else {
    add_once(into.made, "none");
  }
  into.children += lines_in(log);
  into.left += files_under(tmp);
}

// The width of the file column: the longest sample's name.
int file_width() {
  size_t most = 4;
  for (const auto& sample : picture_kinds::samples()) most = std::max(most, std::strlen(sample.name));
  return static_cast<int>(most);
}

void print(const char* file, const char* build, Runs& r) {
  std::sort(r.seconds.begin(), r.seconds.end());
  std::printf("%-*s %-6s %7.3f %7.3f %7.3f %8.0f  %-26s %-11s %8zu %6zu\n", file_width(), file, build,
              r.seconds[r.seconds.size() / 2], r.seconds.front(), r.seconds.back(),
              static_cast<double>(r.peak_kb) / 1024.0, joined(r.endings).c_str(), joined(r.made).c_str(), r.children,
              r.left);
}

struct Conversion {
  std::string label, source;
  std::vector<std::string> args;  // before the source
  std::string made;               // the new file's name
};

// A conversion's runs: beside Runs' own, the peaks of velk-mac and of its
// reader each (from the reader probe, when the bench has it), and the most
// both held at one moment, sampled.
struct Peaks {
  long own_kb = 0, reader_kb = 0, sum_kb = 0, pair_kb = 0;
};

// What `out` is: a HEIC's or a JPEG's size, else its kind and its size in MB.
std::string made_of(const fs::path& out) {
  if (!fs::exists(out)) return "none";
  std::ifstream in(out, std::ios::binary);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const auto size = [](auto w, auto h) { return std::to_string(w) + " x " + std::to_string(h); };
  if (out.extension() == ".heic") {
    const auto [w, h] = heif_support::primary_size(head);
    return size(w, h);
  }
  if (out.extension() == ".jpg") {
    const auto [w, h] = picture_support::jpeg_size(head);
    return size(w, h);
  }
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.0f MB", static_cast<double>(fs::file_size(out)) / 1e6);
  return out.extension().string().substr(1) + ", " + mb;
}

// One run of `velk_mac` converting: its time, its peaks and its end, and
// what it made.
void convert_once(const std::string& velk_mac, const Conversion& c, const fs::path& in, const fs::path& work,
                  Runs& into, Peaks& peaks, std::string& made) {
  const fs::path out = work / c.made, peak_file = work / "peaks";
  fs::remove(out);
  fs::remove(peak_file);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {(in / c.source).string(), "--out", out.string()});
  std::vector<std::string> env;
#ifdef VELK_READER_PROBE
  env = {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_PEAKS=" + peak_file.string()};
#endif
  const auto start = std::chrono::steady_clock::now();
  const auto ended = picture_kinds::run_sips(velk_mac, args, env, 60'000, 5);
  into.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  into.peak_kb = std::max(into.peak_kb, ended.peak_kb);
  peaks.pair_kb = std::max(peaks.pair_kb, ended.pair_kb);
  std::ifstream each(peak_file);
  std::string name;
  long own = 0, reader = 0;
  for (long kb = 0; each >> name >> kb;) (name == "reader" ? reader : own) = kb;
  peaks.own_kb = std::max(peaks.own_kb, own);
  peaks.reader_kb = std::max(peaks.reader_kb, reader);
  peaks.sum_kb = std::max(peaks.sum_kb, own + reader);
  const std::string ending = !ended.exited ? "killed at 60 s" : "status " + std::to_string(ended.status);
  if (std::find(into.endings.begin(), into.endings.end(), ending) == into.endings.end()) into.endings.push_back(ending);
  made = made_of(out);
  fs::remove(out);
}

void convert_all(const std::vector<Conversion>& all, const fs::path& in, const fs::path& work, const std::string& other,
                 int runs) {
  fs::create_directories(work);
  std::printf("\n%-38s %-6s %7s %7s %7s %8s %8s %8s %8s %8s  %-16s %s\n", "conversion", "build", "median", "min", "max",
              "peak", "velk-mac", "reader", "sum", "sampled", "ended", "made");
  for (const auto& c : all) {
    Runs ours, theirs;
    Peaks our_peaks, their_peaks;
    std::string our_made, their_made;
    for (int r = 0; r < runs; ++r) {
      convert_once(VELK_MAC_PATH, c, in, work, ours, our_peaks, our_made);
      if (!other.empty()) convert_once(other, c, in, work, theirs, their_peaks, their_made);
    }
    const auto line = [&](const char* build, Runs& r, const Peaks& p, const std::string& made) {
      std::sort(r.seconds.begin(), r.seconds.end());
      std::string endings;
      for (const auto& e : r.endings) endings += (endings.empty() ? "" : ", ") + e;
      const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
      std::printf("%-38s %-6s %7.2f %7.2f %7.2f %8.0f %8.0f %8.0f %8.0f %8.0f  %-16s %s\n", c.label.c_str(), build,
                  r.seconds[r.seconds.size() / 2], r.seconds.front(), r.seconds.back(), mb(r.peak_kb), mb(p.own_kb),
                  mb(p.reader_kb), mb(p.sum_kb), mb(p.pair_kb), endings.c_str(), made.c_str());
    };
    line("this", ours, our_peaks, our_made);
    if (!other.empty()) line("other", theirs, their_peaks, their_made);
    std::fflush(stdout);
  }
}

void conversions(const fs::path& dir, const std::string& other, int runs) {
  const fs::path in = dir / "big", work = dir / "work";
  fs::create_directories(in);
  picture_kinds::detail::write(in / "grey.png", picture_kinds::png_bomb(8000, 8000));
  picture_kinds::detail::write(in / "grey9000.png", picture_kinds::png_bomb(9000, 9000));
  picture_kinds::run_sips(
      VELK_MAC_PATH, {"-s", "format", "tiff", (in / "grey9000.png").string(), "--out", (in / "grey.tiff").string()}, {},
      60'000);
  picture_kinds::detail::write(in / "tiles.heic", heif_support::bytes(heif_support::tiled(8000, 8000)));
  picture_kinds::detail::write(in / "big.heic", heif_support::bytes(heif_support::tiled(9000, 9000)));
  picture_kinds::tiff_rgba16(in / "rgba16.tif", 9000, 9000);
  convert_all({{"8000 x 8000 grey PNG to HEIC", "grey.png", {"-s", "format", "heic"}, "out.heic"},
               {"9000 x 9000 grey TIFF to HEIC", "grey.tiff", {"-s", "format", "heic"}, "out.heic"},
               {"8000 x 8000 HEIC, -Z 16384", "tiles.heic", {"-Z", "16384"}, "out.heic"},
               {"9000 x 9000 HEIC to JPEG", "big.heic", {"-s", "format", "jpeg"}, "out.jpg"},
               {"9000 x 9000 16-bit TIFF to TIFF", "rgba16.tif", {"-s", "format", "tiff"}, "out.tif"}},
              in, work, other, runs);
}

// The largest pictures read of each kind, each made into every kind written
// at the best quality, most of them of random pixels, which cost encoders
// most. The sides were found by trying: GraphicsMagick's memory limit takes
// some 10 bytes a pixel, so that 9150 x 9150 is read and 9170 x 9170 is not
// (9180 for a WebP with alpha); a BMP, read whole before its pixels are
// made, is read at 7500 x 7500 and not at 7800; a HEIC as in the
// conversions above. Then the largest WebP GraphicsMagick writes.
void at_the_caps(const fs::path& dir, const std::string& other, int runs) {
  const fs::path in = dir / "caps", work = dir / "work";
  fs::create_directories(in);
  picture_kinds::tiff_rgba16(in / "picture.tiff", 9150, 9150);
  picture_kinds::tiff_noise(in / "noise.tiff", 9150, 9150);
  picture_kinds::tiff_noise(in / "noise-bmp.tiff", 7500, 7500);
  picture_kinds::tiff_noise(in / "noise-7700.tiff", 7700, 7700);
  for (const char* kind : {"png", "jpeg", "gif"})
    picture_kinds::run_sips(
        VELK_MAC_PATH,
        {"-s", "format", kind, (in / "noise.tiff").string(), "--out", (in / (std::string("noise.") + kind)).string()},
        {}, 120'000);
  // Larger than GraphicsMagick writes them within its limit.
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"picture.tiff", "webp:picture.webp"},
                                 {"noise-bmp.tiff", "bmp:noise.bmp"}}) {
    const std::string kind(to, std::strchr(to, ':') + 1);
    const std::string made = kind + (in / (std::strchr(to, ':') + 1)).string();
    auto ran = actions::run("/usr/bin/gm", {"convert", (in / from).string(), "-define", "webp:low-memory=true", made},
                            std::chrono::seconds(300));
    if (!ran.ok() || !ran.value().ok) std::fprintf(stderr, "gm did not make %s\n", made.c_str());
  }
  picture_kinds::detail::write(in / "picture.heic", heif_support::bytes(heif_support::tiled(9000, 9000)));
  std::vector<Conversion> all;
  for (const auto& [source, label] :
       std::vector<std::pair<std::string, std::string>>{{"picture.tiff", "9150 x 9150 16-bit TIFF"},
                                                        {"noise.tiff", "9150 x 9150 noise TIFF"},
                                                        {"noise.png", "9150 x 9150 noise PNG"},
                                                        {"noise.jpeg", "9150 x 9150 noise JPEG"},
                                                        {"noise.gif", "9150 x 9150 noise GIF"},
                                                        {"picture.webp", "9150 x 9150 WebP"},
                                                        {"noise.bmp", "7500 x 7500 noise BMP"},
                                                        {"picture.heic", "9000 x 9000 HEIC"}})
    for (const auto& [format, ext] : std::vector<std::pair<std::string, std::string>>{{"jpeg", "jpg"},
                                                                                      {"png", "png"},
                                                                                      {"tiff", "tif"},
                                                                                      {"gif", "gif"},
                                                                                      {"bmp", "bmp"},
                                                                                      {"webp", "webp"},
                                                                                      {"heic", "heic"}})
      all.push_back(
          {label + " to " + format, source, {"-s", "format", format, "-s", "formatOptions", "100"}, "out." + ext});
  all.push_back({"7700 x 7700 noise TIFF to webp",
                 "noise-7700.tiff",
                 {"-s", "format", "webp", "-s", "formatOptions", "100"},
                 "out.webp"});
  convert_all(all, in, work, other, runs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string other;
  int runs = 3;
  bool caps = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--other" && i + 1 < argc) {
      other = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--caps") {
      caps = true;
    } else {
      std::fprintf(stderr, "usage: bench_picture_kinds [--other PATH-TO-velk-mac] [--runs N] [--caps]\n");
      return 2;
    }
  }
  auto scratch = velk::ScratchDir::make("velk-picture-kinds-bench-");
  if (!scratch.ok()) return 2;
  const fs::path dir = scratch.value().path();
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::printf("load (1, 5, 15 min): %s; %d runs of each, in turn; times in s, peak memory in MB\n", loadavg.c_str(),
              runs);
  if (caps) {
    at_the_caps(dir, other, runs);
    return 0;
  }
  std::printf("%-*s %-6s %7s %7s %7s %8s  %-26s %-11s %8s %6s\n", file_width(), "file", "build", "median", "min", "max",
              "peak", "ended", "made", "children", "left");
  for (const auto& sample : picture_kinds::samples()) {
    const fs::path source = picture_kinds::make(dir / "in", sample);
    const fs::path work = dir / "work";
    picture_kinds::stub_ghostscript(work / "bin", work / "gs.log");
    Runs ours, theirs;
    for (int r = 0; r < runs; ++r) {
      run_once(VELK_MAC_PATH, source, work, ours);
      if (!other.empty()) run_once(other, source, work, theirs);
    }
    print(sample.name, "this", ours);
    if (!other.empty()) print(sample.name, "other", theirs);
  }
  conversions(dir, other, runs);
  return 0;
}
