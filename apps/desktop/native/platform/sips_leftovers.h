#pragma once
// What a picture conversion (sips) that was ended at its limit can leave
// beside the file it was writing.
#include <sys/types.h>

#include <string>

namespace platform {

// After the runner ended sips, run as process `pid` and told to write
// `target`, at its limit: removes the file that run was writing under a name
// of its own beside `target` (off the Mac, velk-mac's hidden scratch name,
// used where the file system makes no unnamed files). Called while `pid` is
// dead but not yet waited for, so that no other process can have that id.
// Only a regular file of this user's, with one link and exactly that run's
// name, is removed; no link is followed.
void remove_sips_leftovers(const std::string& target, pid_t pid);

}  // namespace platform
