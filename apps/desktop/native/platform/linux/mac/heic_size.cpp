// The size sips writes a HEIC at.
#include <Magick++.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

// The size `-Z side` makes of a picture of `columns` × `rows`.
std::pair<unsigned long, unsigned long> fitted(unsigned long columns, unsigned long rows, unsigned long side) {
  long x = 0, y = 0;
  const std::string geometry = std::to_string(side) + "x" + std::to_string(side) + ">";
  MagickLib::GetMagickGeometry(geometry.c_str(), &x, &y, &columns, &rows);
  return {columns, rows};
}

}  // namespace

std::pair<unsigned long, unsigned long> heic_size(unsigned long columns, unsigned long rows) {
  if (uint64_t{columns} * rows <= kMostHeicPixels) return {columns, rows};
  // What -Z makes grows with its side: the largest side within the budget,
  // found by halving between one that fits and the picture's own.
  unsigned long fits = 1, over = std::max(columns, rows);
  while (over - fits > 1) {
    const unsigned long side = fits + (over - fits) / 2;
    const auto [width, height] = fitted(columns, rows, side);
    (uint64_t{width} * height <= kMostHeicPixels ? fits : over) = side;
  }
  return fitted(columns, rows, fits);
}

}  // namespace velk_mac
