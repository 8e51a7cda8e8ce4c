#pragma once
// Whose process holds the other end of a TCP connection on this machine. The
// kernel's socket table (sock_diag), which any user may ask, answers for one
// connection at a time; where it cannot be asked, the rows of /proc/net/tcp
// and /proc/net/tcp6 answer for many at once. The page server asks only when
// it must choose whom to close.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "toolkit/tcp_rows.h"
#include "util/fd.h"

struct inet_diag_sockid;

namespace tk {

struct PeerOwner {
  enum Kind {
    user,     // `uid` owns the client's socket
    gone,     // no socket on this machine is the other end: it is elsewhere, or closed
    unknown,  // neither the table nor the files could tell
  };
  Kind kind = unknown;
  uid_t uid = 0;
};

class PeerOwners {
 public:
  // The owner of the client's end of `fd`, an accepted TCP socket (IPv4 or
  // IPv6), from the table. One request to the kernel, answered at once; never
  // blocks. A client that has reset the connection is gone, whatever the
  // table.
  PeerOwner of(int fd);
  // Whether the table can be asked: false before the first question, while
  // its socket cannot be opened, and once it has given up.
  bool can_ask() const { return netlink_.ok() && !gave_up(); }
  // Whether it is no use asking the table again: its socket is refused for
  // good (a sandbox that allows other families only, a kernel without
  // sock_diag; not for want of descriptors), or it could not find a socket of
  // this process that must be there (a kernel whose table has no TCP part
  // answers so for every connection, as it answers for a client that has
  // closed).
  bool gave_up() const { return refused_ || blind_; }

  // The owners of the clients of all of `fds` at once, from one reading of
  // /proc/net/tcp and /proc/net/tcp6: owners[i] is fds[i]'s, `unknown` where
  // no row is its client's. False when neither file could be read. The
  // reading also keeps every other client of the same server ends that it
  // saw (up to kSeen), for recall().
  bool of_all(std::span<const int> fds, std::span<PeerOwner> owners);
  // The owner of the client of `fd` if the last reading of the files saw it
  // (connected then, accepted since), else `unknown`.
  PeerOwner recall(int fd) const;
  static constexpr size_t kSeen = 16384;

 private:
  enum class Answer { found, none, failed };
  // One question to the table: the TCP socket of `family` whose own end is
  // `id`'s source and whose other end its destination.
  Answer ask(int family, const inet_diag_sockid& id, uid_t& uid);

  velk::Fd netlink_;  // opened at the first question, kept for the next
  uint32_t sequence_ = 0;
  bool refused_ = false;
  bool blind_ = false;
  TcpRows rows_;
  // Kept from one reading of the files to the next: the clients asked
  // about, each with its place in `fds`, in order; the server ends they
  // came to; and the other clients of those the reading saw, in order.
  std::vector<std::pair<TcpEnds, size_t>> wanted_;
  std::vector<std::pair<std::array<uint8_t, 16>, uint16_t>> servers_;
  std::vector<std::pair<TcpEnds, uid_t>> seen_;
};

}  // namespace tk
