#pragma once
// Unicode lower-casing (the root locale's full mapping), for comparing names
// and words letter case aside.
#include <string>
#include <string_view>

namespace personal {

std::string lower(std::string_view text);

}  // namespace personal
