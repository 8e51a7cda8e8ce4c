#pragma once
#include <cmath>

namespace actions {

// `v` rounded half away from zero to one decimal. From 2^52 on every double
// is a whole number, so there is nothing to round, and ten times the value
// could overflow or land beside it: it is kept as it is.
inline double one_decimal(double v) {
  if (!(std::fabs(v) < 0x1p52)) return v;
  return std::round(v * 10) / 10;
}

}  // namespace actions
