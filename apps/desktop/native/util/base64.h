#pragma once
#include <string>
#include <string_view>

namespace velk {

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace velk
