#pragma once
// Small helpers for walking and removing folder trees without recursion,
// through descriptors, so that neither the stack nor a link can lead astray.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velk {

// The names in an open folder ("." and ".." left out), in the order the
// system gives; 0 or the errno.
int list_names(int dir_fd, std::vector<std::string>& names);

// Removes what is at the path: a folder with everything in it (folders made
// writable on the way), anything else itself; nothing there is success.
// Links are removed, never followed.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace velk
