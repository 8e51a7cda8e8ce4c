#pragma once
// Hands addresses and files to the system: an address to its default
// handler, an item to the file manager, selected in its folder.
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

velk::Result<void> open_url(const std::string& url);
// `path` is absolute.
velk::Result<void> reveal_item(const std::string& path);

// The Linux stand-in's controls: it starts nothing and records each call.
namespace stand_in {
std::vector<std::string> opened_urls();
std::vector<std::string> revealed_items();
void clear_opener();
}  // namespace stand_in

}  // namespace platform
