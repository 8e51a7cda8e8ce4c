#pragma once
// Semantic versions: MAJOR.MINOR.PATCH with an optional pre-release and build.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velk {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored when comparing

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence as semantic versioning defines it (build metadata ignored).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace velk
