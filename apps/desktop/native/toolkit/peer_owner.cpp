#include "toolkit/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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

// The same address as a row of /proc/net/tcp or tcp6 shows it (IPv4 mapped).
bool put_end(const sockaddr_storage& from, std::array<uint8_t, 16>& address, uint16_t& port) {
  __be16 be_port = 0;
  __be32 words[4] = {};
  const int family = put_address(from, be_port, words);
  if (family == 0) return false;
  address = {};
  if (family == AF_INET) {
    address[10] = address[11] = 0xff;
    std::memcpy(&address[12], words, 4);
  } else {
    std::memcpy(address.data(), words, 16);
  }
  port = ntohs(be_port);
  return true;
}

bool mapped(const __be32 (&address)[4]) { return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff); }

// Whether the table's answer is the socket asked about. Asked as IPv4, an
// IPv6 socket connected to an IPv4 address answers for itself, with both
// addresses mapped.
bool same_socket(const inet_diag_msg& found, const inet_diag_sockid& asked, int family) {
  const inet_diag_sockid& id = found.id;
  if (id.idiag_sport != asked.idiag_sport || id.idiag_dport != asked.idiag_dport) return false;
  if (family == AF_INET && found.idiag_family == AF_INET6)
    return mapped(id.idiag_src) && mapped(id.idiag_dst) && id.idiag_src[3] == asked.idiag_src[0] &&
           id.idiag_dst[3] == asked.idiag_dst[0];
  return found.idiag_family == family && std::memcmp(id.idiag_src, asked.idiag_src, sizeof(id.idiag_src)) == 0 &&
         std::memcmp(id.idiag_dst, asked.idiag_dst, sizeof(id.idiag_dst)) == 0;
}

// Reads our end and the client's of `fd`. Nothing when both were read;
// otherwise what that tells of the client: `gone` when it has reset the
// connection.
std::optional<PeerOwner::Kind> read_ends(int fd, sockaddr_storage& local, sockaddr_storage& peer) {
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return errno == ENOTCONN ? PeerOwner::gone : PeerOwner::unknown;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return PeerOwner::unknown;
  return std::nullopt;
}

bool has_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN;
}

}  // namespace

PeerOwners::Answer PeerOwners::ask(int family, const inet_diag_sockid& id, uid_t& uid) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.request.id = id;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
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
    return Answer::failed;

  // The kernel answers while the request is sent; what is there now is all
  // there is, an answer left over from an earlier question included.
  alignas(nlmsghdr) char buf[8192];
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = ::recv(netlink_.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Answer::failed;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Answer::failed;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return error->error == -ENOENT ? Answer::none : Answer::failed;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Answer::failed;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The look-up falls back to a listening socket when no connection
      // matches, and a closed end lingers without its owner.
      if (!same_socket(*found, ask.request.id, family) || found->idiag_state == TCP_TIME_WAIT ||
          found->idiag_state == TCP_LISTEN)
        return Answer::none;
      uid = found->idiag_uid;
      return Answer::found;
    }
  }
  return Answer::failed;
}

PeerOwner PeerOwners::of(int fd) {
  sockaddr_storage local{}, peer{};
  if (const auto told = read_ends(fd, local, peer)) return {*told};
  if (gave_up()) return {};
  if (!netlink_.ok()) {
    netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!netlink_.ok()) {
      refused_ = errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
      return {};
    }
  }

  // The client's socket: its own end is our peer, its other end us.
  inet_diag_sockid client{};
  const int family = put_address(peer, client.idiag_sport, client.idiag_src);
  if (family == 0 || put_address(local, client.idiag_dport, client.idiag_dst) != family) return {};
  uid_t uid = 0;
  switch (ask(family, client, uid)) {
    case Answer::found: return {PeerOwner::user, uid};
    case Answer::failed: return {};
    case Answer::none: break;
  }
  // No client: it has closed, or the table cannot see this process's
  // sockets. Ours, the other way round, is there while it has its peer.
  inet_diag_sockid own{};
  own.idiag_sport = client.idiag_dport;
  own.idiag_dport = client.idiag_sport;
  std::memcpy(own.idiag_src, client.idiag_dst, sizeof(own.idiag_src));
  std::memcpy(own.idiag_dst, client.idiag_src, sizeof(own.idiag_dst));
  // Asked twice around a look at our socket: a socket being reset leaves the
  // table a moment before it loses its peer.
  for (int tries = 0; tries < 2; ++tries) {
    switch (ask(family, own, uid)) {
      case Answer::found: return {PeerOwner::gone};
      case Answer::failed: return {};
      case Answer::none: break;
    }
    if (!has_peer(fd)) return {PeerOwner::gone};
  }
  blind_ = true;
  netlink_.reset();
  return {};
}

namespace {

// The ends of the client's socket of `fd` as its row shows them: its own end
// is our peer, its other end us. `gone` when the client has reset it.
PeerOwner::Kind client_ends(int fd, TcpEnds& ends) {
  sockaddr_storage local{}, peer{};
  if (const auto told = read_ends(fd, local, peer)) return *told;
  if (!put_end(peer, ends.local, ends.local_port) || !put_end(local, ends.remote, ends.remote_port))
    return PeerOwner::unknown;
  return PeerOwner::user;
}

}  // namespace

bool PeerOwners::of_all(std::span<const int> fds, std::span<PeerOwner> owners) {
  wanted_.clear();
  servers_.clear();
  for (size_t i = 0; i < fds.size(); ++i) {
    TcpEnds ends;
    owners[i] = {client_ends(fds[i], ends)};
    if (owners[i].kind != PeerOwner::user) continue;
    owners[i] = {};
    wanted_.emplace_back(ends, i);
    const std::pair server(ends.remote, ends.remote_port);
    if (std::find(servers_.begin(), servers_.end(), server) == servers_.end()) servers_.push_back(server);
  }
  std::sort(wanted_.begin(), wanted_.end());
  seen_.clear();
  // An IPv4 client's row is in tcp, or in tcp6 when its socket is IPv6.
  bool read = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const velk::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.ok() && rows_.read(file.get(), [&](const TcpRows::Row& row) {
          // A closed end lingers without its owner, and a listener is no client.
          if (row.state == TCP_TIME_WAIT || row.state == TCP_LISTEN) return;
          const std::pair server(row.ends.remote, row.ends.remote_port);
          if (std::find(servers_.begin(), servers_.end(), server) == servers_.end()) return;
          const auto at = std::lower_bound(wanted_.begin(), wanted_.end(), std::pair(row.ends, size_t{0}));
          if (at != wanted_.end() && at->first == row.ends) {
            owners[at->second] = {PeerOwner::user, row.uid};
          } else if (seen_.size() < kSeen) {
            seen_.emplace_back(row.ends, row.uid);
          }
        }))
      read = true;
  }
  std::sort(seen_.begin(), seen_.end());
  // What a flood left is given back once it is over.
  if (seen_.capacity() > 4 * seen_.size() + 1024) seen_.shrink_to_fit();
  return read;
}

PeerOwner PeerOwners::recall(int fd) const {
  TcpEnds ends;
  if (seen_.empty() || client_ends(fd, ends) != PeerOwner::user) return {};
  const auto at = std::lower_bound(seen_.begin(), seen_.end(), std::pair(ends, uid_t{0}));
  if (at == seen_.end() || at->first != ends) return {};
  return {PeerOwner::user, at->second};
}

}  // namespace tk
