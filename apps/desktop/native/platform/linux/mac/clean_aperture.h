#pragma once
// A HEIF picture's clean aperture ("clap"): the window of it that is shown.
// libheif 1.15 reports a picture's size as the window's width and height,
// rounded, and decodes the window as it rounds its edges, cut to the
// picture; a reader that takes the reported size reads past what was
// decoded wherever the two differ. The arithmetic here is libheif's own,
// 32-bit fractions cut to 16 bits, so that both sizes come out as it makes
// them; where its arithmetic would overflow or divide by zero, there is no
// size.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk_mac {

struct CleanAperture {
  uint32_t width_n, width_d, height_n, height_d;
  int32_t x_n;  // offsets of the window's centre from the picture's
  uint32_t x_d;
  int32_t y_n;
  uint32_t y_d;
};

struct Extent {
  uint32_t width = 0, height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The body of a "clap" box, when it holds one: eight 32-bit numbers, every
// denominator and every numerator (in size, for the signed offsets) below
// 2^31, no denominator 0.
std::optional<CleanAperture> read_clean_aperture(std::string_view body);

// The size libheif reports for a picture under `clap`; nothing when its
// arithmetic fails.
std::optional<Extent> reported_extent(const CleanAperture& clap);

// The size of the window of a `picture` that libheif decodes under `clap`,
// when the window, its edges rounded as libheif rounds them, lies wholly
// inside it: libheif would cut a window that reaches past it, and so decode
// less than it reports.
std::optional<Extent> cropped_extent(const CleanAperture& clap, const Extent& picture);

}  // namespace velk_mac
