#pragma once
// Hands addresses and files to the system: an address to its default
// handler, an item to the file manager, selected in its folder.
#include <string>

#include "util/result.h"

namespace platform {

velk::Result<void> open_url(const std::string& url);
// `path` is absolute.
velk::Result<void> reveal_item(const std::string& path);

}  // namespace platform
