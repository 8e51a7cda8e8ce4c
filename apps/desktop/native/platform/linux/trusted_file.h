#pragma once
// Whether a file the program loads or runs is the person's own: the file and
// every folder above it, up to the root, belong to the person or to root, and
// no one else may write to any of them, but for a folder with the sticky bit
// (the shared temporary folder), where no one may rename or remove what
// another owns. Otherwise anyone who could write there could put their own
// code in its place, and it would run as the person. (This is how ssh checks
// its keys.)
//
// Plain C library calls only: velk-mac, a program of its own, checks its sound
// module with the same code.
#include <string>

namespace platform::trusted {

struct Opened {
  int fd = -1;      // read-only and close-on-exec; the caller closes it
  std::string why;  // when there is no descriptor: why the file counts as missing
};

// `path` (absolute) opened for reading when it is a regular file that passes
// the check above. The walk goes folder by folder through descriptors and
// follows no link, so the file checked is the file opened; it never blocks on
// a FIFO.
Opened open(const std::string& path);

}  // namespace platform::trusted
