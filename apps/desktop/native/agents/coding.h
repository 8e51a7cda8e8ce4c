#pragma once
// What the program asks of the Mac about the coding agents' surroundings.
#include <string_view>

namespace coding {

// True when at least one running application has this bundle identifier.
bool running(std::string_view bundle_identifier);

}  // namespace coding
