#pragma once
// Small helpers the command bodies share.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace actions {

// The text trimmed of White_Space; when more than `max` characters (scalar
// values) are left, its first `max` followed by "…". The cut is not trimmed
// again.
std::string clip(std::string_view text, size_t max);

// HOME when it is an absolute path (not checked for existence), else
// "this Mac has no home folder set".
velk::Result<std::string> home();

}  // namespace actions
