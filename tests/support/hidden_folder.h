#pragma once
// A child that runs where a folder cannot be reached: in a mount namespace of
// its own, with an empty tmpfs over the folder. So a program is tried as an
// installed one runs, with its build folder gone. Needs root, as the network
// namespaces of own_network.h do.
#include <sched.h>
#include <sys/mount.h>

namespace testing_support {

// For a child between fork and exec: system calls alone. False when the
// kernel refuses.
inline bool hide_folder(const char* folder) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") == 0;
}

}  // namespace testing_support
