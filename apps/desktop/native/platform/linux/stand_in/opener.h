#pragma once
// Test controls of the opener's stand-in, which starts nothing and records
// each call.
#include <string>
#include <vector>

namespace platform::stand_in {

std::vector<std::string> opened_urls();
std::vector<std::string> revealed_items();
void clear_opener();

}  // namespace platform::stand_in
