// Whose a loopback connection's client is, by every loopback a client may
// come by, asked of the kernel's socket table where it can answer and where
// it cannot.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "owner_ways.h"
#include "page_attacks.h"
#include "toolkit/peer_owner.h"
#include "util/fd.h"

namespace {

using page_attacks::Via;
using testing_support::OwnerWay;

// A client connected to a listener of the test's own by `via`, and the
// listener's accepted end of it.
struct Connection {
  velk::Fd client, accepted;
};

Connection connect_by(Via via) {
  Connection made;
  const bool v6 = via == Via::v6;
  velk::Fd listener(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    const int yes = 1;
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof(in6);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(in);
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listener: " << errno;
    return made;
  }
  const uint16_t port =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);
  made.client.reset(page_attacks::start_connect(port, via));
  made.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(made.client.ok() && made.accepted.ok()) << page_attacks::name(via);
  return made;
}

}  // namespace

// The table tells the person's client by 127.0.0.1, ::1 and ::ffff:127.0.0.1
// alike. Where its socket cannot be opened, or it answers ENOENT for every
// connection, it tells nothing, and says so: it cannot be asked, as a table
// that cannot tell a closed client from a live one must not be.
TEST(PeerOwners, TheTableTellsEveryLoopbacksClientOrSaysItCannot) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root for a network namespace of the table's own";
    FAIL() << "needs root for a network namespace of the table's own";
  }
  for (OwnerWay way : {OwnerWay::table, OwnerWay::table_refused, OwnerWay::table_blind}) {
    std::vector<Connection> connections;
    for (Via via : page_attacks::kEveryVia) connections.push_back(connect_by(via));
    testing_support::behind_fence(way, [&] {
      tk::PeerOwners owners;
      for (size_t i = 0; i < connections.size(); ++i) {
        // On the fenced thread, where the failures are.
        SCOPED_TRACE(::testing::Message() << testing_support::name(way) << ", a client by "
                                          << page_attacks::name(page_attacks::kEveryVia[i]));
        const tk::PeerOwner owner = owners.of(connections[i].accepted.get());
        if (way == OwnerWay::table) {
          EXPECT_EQ(owner.kind, tk::PeerOwner::user);
          EXPECT_EQ(owner.uid, ::geteuid());
          EXPECT_TRUE(owners.can_ask());
        } else {
          EXPECT_EQ(owner.kind, tk::PeerOwner::unknown);
          EXPECT_FALSE(owners.can_ask());
        }
      }
    });
  }
}
