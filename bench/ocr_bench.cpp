// ocr::recognize of a rendered 1440 × 900 screenshot, beside the tesseract
// command on the same file (run as it comes, and with one thread as
// recognize runs). Prints the median of each and the ratio.
//   bench_ocr [runs]
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ocr.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  const char* words[] = {"quarterly", "report", "shows", "steady", "growth", "across", "every",
                         "region",    "while",  "costs", "stayed", "flat",   "for",    "the",
                         "third",     "month",  "in",    "a",      "row"};
  for (int line = 0; line < 30; ++line) {
    std::string text;
    for (int w = 0; w < 11; ++w) text += std::string(words[(line * 7 + w) % 19]) + " ";
    cairo_move_to(cr, 330, 100 + line * 25);
    cairo_show_text(cr, text.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char dir[] = "/tmp/velk-ocr-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/screen.png";
  draw(path);
  std::vector<double> ours, peer, peer_one;
  size_t chars = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto text = ocr::recognize(path);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!text.ok()) {
      std::fprintf(stderr, "recognize: %s\n", text.error().c_str());
      return 1;
    }
    chars = text.value().size();
    peer.push_back(time_command("tesseract " + path + " - >/dev/null 2>&1"));
    peer_one.push_back(time_command("OMP_THREAD_LIMIT=1 tesseract " + path + " - >/dev/null 2>&1"));
  }
  std::printf("ocr::recognize        median %.3f s (%zu characters)\n", median(ours), chars);
  std::printf("tesseract command     median %.3f s\n", median(peer));
  std::printf("tesseract, one thread median %.3f s\n", median(peer_one));
  std::printf("ratio recognize / command: %.2f; / command on one thread: %.2f\n", median(ours) / median(peer),
              median(ours) / median(peer_one));
  std::remove(path.c_str());
  ::rmdir(dir);
  return 0;
}
