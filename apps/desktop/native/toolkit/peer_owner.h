#pragma once
// Whose process holds the other end of a TCP connection on this machine, from
// the kernel's socket table (sock_diag), which any user may read. The page
// server asks only when it must choose whom to close.
#include <sys/types.h>

#include <cstdint>

#include "util/fd.h"

namespace tk {

struct PeerOwner {
  enum Kind {
    user,     // `uid` owns the client's socket
    gone,     // no socket on this machine is the other end: it is elsewhere, or closed
    unknown,  // the table could not be read
  };
  Kind kind = unknown;
  uid_t uid = 0;
};

class PeerOwners {
 public:
  // The owner of the client's end of `fd`, an accepted TCP socket (IPv4 or
  // IPv6). One request to the kernel, answered at once; never blocks.
  PeerOwner of(int fd);
  // Whether there is a socket to ask the table with: false before the first
  // question, and while none can be opened (the process out of descriptors, a
  // kernel without sock_diag).
  bool can_ask() const { return netlink_.ok(); }

 private:
  velk::Fd netlink_;  // opened at the first question, kept for the next
  uint32_t sequence_ = 0;
};

}  // namespace tk
