#include "toolkit/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tk {
namespace {

// The address of a socket as sock_diag's id holds it, and its family: an
// IPv4 address mapped into IPv6 is the IPv4 socket's. 0 for a family other
// than IPv4 and IPv6.
int put_address(const sockaddr_storage& from, __be16& port, __be32 (&address)[4]) {
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    port = in.sin_port;
    std::memcpy(address, &in.sin_addr, sizeof(in.sin_addr));
    return AF_INET;
  }
  if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(address, &in6.sin6_addr.s6_addr[12], 4);
      return AF_INET;
    }
    std::memcpy(address, &in6.sin6_addr, sizeof(in6.sin6_addr));
    return AF_INET6;
  }
  return 0;
}

bool same_socket(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof(a.idiag_src)) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof(a.idiag_dst)) == 0;
}

}  // namespace

PeerOwner PeerOwners::of(int fd) {
  if (!netlink_.ok()) {
    netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!netlink_.ok()) return {};
  }
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return {errno == ENOTCONN ? PeerOwner::gone : PeerOwner::unknown};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return {};

  // The client's socket: its own end is our peer, its other end us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  inet_diag_sockid& id = ask.request.id;
  const int family = put_address(peer, id.idiag_sport, id.idiag_src);
  if (family == 0 || put_address(local, id.idiag_dport, id.idiag_dst) != family) return {};
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_.get(), &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(ask)))
    return {};

  // The kernel answers while the request is sent; what is there now is all
  // there is, an answer left over from an earlier question included.
  alignas(nlmsghdr) char buf[8192];
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = ::recv(netlink_.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return {error->error == -ENOENT ? PeerOwner::gone : PeerOwner::unknown};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The look-up falls back to a listening socket when no connection
      // matches, and a closed end lingers without its owner.
      if (!same_socket(found->id, id) || found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_LISTEN)
        return {PeerOwner::gone};
      return {PeerOwner::user, found->idiag_uid};
    }
  }
  return {};
}

}  // namespace tk
