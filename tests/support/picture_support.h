#pragma once
// Pictures of known text for text recognition, drawn with cairo in DejaVu
// Sans, black on white.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace picture_support {

struct Words {
  std::string text;
  double x, y;  // the baseline's start, pixels from the top left
};

namespace detail {

inline cairo_surface_t* draw(int width, int height, const std::vector<Words>& words, double size) {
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
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace detail

// Writes a PNG of `width` × `height`; false when it could not be written.
inline bool draw_png(const std::string& path, int width, int height, const std::vector<Words>& words,
                     double size = 32) {
  cairo_surface_t* surface = detail::draw(width, height, words, size);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// The same picture's pixels: 8-bit red, green and blue, rows from the top.
inline std::string draw_rgb(int width, int height, const std::vector<Words>& words, double size = 32) {
  cairo_surface_t* surface = detail::draw(width, height, words, size);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::string rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A native 32-bit word: 0xXXRRGGBB.
      uint32_t word = 0;
      std::memcpy(&word, data + static_cast<ptrdiff_t>(y) * stride + 4 * x, 4);
      rgb += static_cast<char>(word >> 16);
      rgb += static_cast<char>(word >> 8);
      rgb += static_cast<char>(word);
    }
  cairo_surface_destroy(surface);
  return rgb;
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
