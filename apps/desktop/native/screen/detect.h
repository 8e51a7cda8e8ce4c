#pragma once
// What the data detectors find in a copied text.
#include <string_view>

#include "toolkit/command.h"

namespace detect {

// {"found": [...], "language": ...} for the text: the things found (at most
// six) and its dominant language, or null.
tk::Json detect(std::string_view text);

}  // namespace detect
