#include "platform/linux/mac/clean_aperture.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velk_mac {

namespace {

constexpr int64_t kLeast32 = std::numeric_limits<int32_t>::min(), kMost32 = std::numeric_limits<int32_t>::max();
// libheif halves both parts of a fraction until each is within this.
constexpr int64_t kMostPart = 0x10000;

// A fraction as libheif keeps one.
struct Fraction {
  int64_t n, d;
};
using Maybe = std::optional<Fraction>;

bool fits(int64_t v) { return v >= kLeast32 && v <= kMost32; }

// What libheif makes of n / d, computed in 32 bits: nothing where that
// overflowed, or where the denominator is 0 once cut (libheif refuses such
// a box, or divides by it).
Maybe fraction(int64_t n, int64_t d) {
  if (!fits(n) || !fits(d)) return std::nullopt;
  while (d > kMostPart || d < -kMostPart) {
    n /= 2;
    d /= 2;
  }
  while (n > kMostPart || n < -kMostPart) {
    n /= 2;
    d /= 2;
  }
  if (d == 0) return std::nullopt;
  return Fraction{n, d};
}

// A product libheif computes in 32 bits.
std::optional<int64_t> times(int64_t a, int64_t b) {
  const int64_t v = a * b;  // both within 2^31: no overflow here
  if (!fits(v)) return std::nullopt;
  return v;
}

Maybe plus(const Maybe& a, const Maybe& b, int sign = 1) {
  if (!a || !b) return std::nullopt;
  if (a->d == b->d) return fraction(a->n + sign * b->n, a->d);
  const auto left = times(a->n, b->d), right = times(b->n, a->d), d = times(a->d, b->d);
  if (!left || !right || !d) return std::nullopt;
  return fraction(*left + sign * *right, *d);
}
Maybe minus(const Maybe& a, const Maybe& b) { return plus(a, b, -1); }

// A fraction and a whole number.
Maybe plus_whole(const Maybe& a, int64_t v) {
  if (!a) return std::nullopt;
  const auto whole = times(v, a->d);
  if (!whole) return std::nullopt;
  return fraction(a->n + *whole, a->d);
}
Maybe halved(const Maybe& a) {
  if (!a) return std::nullopt;
  const auto d = times(a->d, 2);
  if (!d) return std::nullopt;
  return fraction(a->n, *d);
}

// Toward zero, as C++ divides.
std::optional<int64_t> round_down(const Maybe& a) {
  if (!a) return std::nullopt;
  return a->n / a->d;
}
std::optional<int64_t> rounded(const Maybe& a) {
  if (!a) return std::nullopt;
  return (a->n + a->d / 2) / a->d;
}

// The 32-bit number at `at` of `s`, most significant byte first.
uint32_t field_at(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

std::optional<CleanAperture> read_clean_aperture(std::string_view body) {
  if (body.size() != 32) return std::nullopt;
  CleanAperture c{field_at(body, 0),
                  field_at(body, 4),
                  field_at(body, 8),
                  field_at(body, 12),
                  static_cast<int32_t>(field_at(body, 16)),
                  field_at(body, 20),
                  static_cast<int32_t>(field_at(body, 24)),
                  field_at(body, 28)};
  constexpr uint32_t kTop = uint32_t{1} << 31;
  for (const uint32_t v : {c.width_n, c.width_d, c.height_n, c.height_d, c.x_d, c.y_d})
    if (v >= kTop) return std::nullopt;
  if (c.x_n == kLeast32 || c.y_n == kLeast32) return std::nullopt;
  if (c.width_d == 0 || c.height_d == 0 || c.x_d == 0 || c.y_d == 0 || c.width_n == 0 || c.height_n == 0)
    return std::nullopt;
  return c;
}

std::optional<Extent> reported_extent(const CleanAperture& clap) {
  const auto width = rounded(fraction(clap.width_n, clap.width_d)),
             height = rounded(fraction(clap.height_n, clap.height_d));
  if (!width || !height || *width < 1 || *height < 1) return std::nullopt;
  return Extent{static_cast<uint32_t>(*width), static_cast<uint32_t>(*height)};
}

std::optional<Extent> cropped_extent(const CleanAperture& clap, const Extent& picture) {
  const int64_t width = picture.width, height = picture.height;
  if (width < 1 || height < 1 || width > kMost32 || height > kMost32) return std::nullopt;
  // The window's centre is at offset + (side - 1) / 2; its first column is
  // half its width less one before that, rounded toward zero, and its last
  // its width less one after the first, rounded to the nearest (halves
  // away from zero, within a picture). Its first row is rounded to the
  // nearest too.
  const Maybe across = plus_whole(fraction(clap.width_n, clap.width_d), -1);
  const Maybe down = plus_whole(fraction(clap.height_n, clap.height_d), -1);
  const auto left = round_down(minus(plus(fraction(clap.x_n, clap.x_d), fraction(width - 1, 2)), halved(across)));
  if (!left) return std::nullopt;
  const auto right = rounded(plus_whole(across, *left));
  const auto top = rounded(minus(plus(fraction(clap.y_n, clap.y_d), fraction(height - 1, 2)), halved(down)));
  if (!right || !top) return std::nullopt;
  const auto bottom = rounded(plus_whole(down, *top));
  if (!bottom) return std::nullopt;
  if (*left < 0 || *top < 0 || *right >= width || *bottom >= height || *left > *right || *top > *bottom)
    return std::nullopt;
  return Extent{static_cast<uint32_t>(*right - *left + 1), static_cast<uint32_t>(*bottom - *top + 1)};
}

}  // namespace velk_mac
