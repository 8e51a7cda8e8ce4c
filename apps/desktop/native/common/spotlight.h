#pragma once
// The arguments of the Spotlight searches (/usr/bin/mdfind, through
// actions::run) and the one thing read back: one path per line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace actions::spotlight {

// Files and folders under `folder` whose name holds `text`.
std::vector<std::string> named(const std::string& folder, const std::string& text);
// `text` as a free Spotlight query under `folder`. Refused when the text
// would reach mdfind as an option (a leading "-").
velk::Result<std::vector<std::string>> matching(const std::string& folder, const std::string& text);
// Files under `folder` of at least `bytes`.
std::vector<std::string> at_least(const std::string& folder, uint64_t bytes);
// Items under `folder` whose contents changed in the last `seconds`.
std::vector<std::string> changed_within(const std::string& folder, uint64_t seconds);
// The screenshots made in the last `seconds`, wherever they are.
std::vector<std::string> screenshots_within(uint64_t seconds);

// The paths of an answer, in its order; empty lines are skipped.
std::vector<std::string> paths(std::string_view out);

}  // namespace actions::spotlight
