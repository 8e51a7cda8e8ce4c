#pragma once
// Pictures of known text for text recognition, drawn with cairo in DejaVu
// Sans, black on white.
#include <cairo.h>

#include <string>
#include <utility>
#include <vector>

namespace picture_support {

struct Words {
  std::string text;
  double x, y;  // the baseline's start, pixels from the top left
};

// Writes a PNG of `width` × `height`; false when it could not be written.
inline bool draw_png(const std::string& path, int width, int height, const std::vector<Words>& words,
                     double size = 32) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  for (const auto& w : words) {
    cairo_move_to(cr, w.x, w.y);
    cairo_show_text(cr, w.text.c_str());
  }
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// Two rows of two columns.
inline const std::vector<Words>& grid() {
  static const std::vector<Words> words{
      {"Quiet river", 460, 110}, {"Apple harvest", 40, 110}, {"Morning light", 40, 260}, {"Silver bridge", 460, 260}};
  return words;
}
inline constexpr const char* kGridText = "Apple harvest  Quiet river\nMorning light  Silver bridge";

}  // namespace picture_support

namespace picture_support {

// The width and height a JPEG's frame header gives, or 0 × 0.
inline std::pair<int, int> jpeg_size(const std::string& b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xff || static_cast<unsigned char>(b[1]) != 0xd8) return {};
  size_t i = 2;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xff) return {};
    const unsigned marker = static_cast<unsigned char>(b[i + 1]);
    const size_t length = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker >= 0xc0 && marker <= 0xc2) {
      const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return {w, h};
    }
    i += 2 + length;
  }
  return {};
}

}  // namespace picture_support
