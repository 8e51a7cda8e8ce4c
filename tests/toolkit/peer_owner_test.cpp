// Whose a loopback connection's client is, by every loopback a client may
// come by, asked of the kernel's socket table and of /proc/net where each can
// answer and where it cannot; and the rows of /proc/net read from any file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "owner_ways.h"
#include "page_attacks.h"
#include "toolkit/peer_owner.h"
#include "toolkit/tcp_rows.h"
#include "util/errors.h"
#include "util/fd.h"

namespace {

using page_attacks::Via;
using testing_support::OwnerWay;

constexpr uid_t kOtherUser = 65534;

// A client connected to a listener of the test's own by `via`, made by
// `owner` (another user only as root), and the listener's accepted end of it.
struct Connection {
  Via via;
  uid_t owner;
  velk::Fd client, accepted;
};

Connection connect_by(Via via, uid_t owner) {
  Connection made{via, owner, {}, {}};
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
    ADD_FAILURE() << "no listener: " << velk::errno_text(errno);
    return made;
  }
  const uint16_t port =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);
  // The system calls themselves, which change this thread alone.
  std::thread([&] {
    const long u = owner;
    if (owner == ::geteuid() || (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, u, u, u) == 0 &&
                                 ::syscall(SYS_setresuid, u, u, u) == 0))
      made.client.reset(page_attacks::start_connect(port, via));
  }).join();
  if (made.client.ok()) made.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(made.client.ok() && made.accepted.ok()) << page_attacks::name(via) << " as " << owner;
  return made;
}

// The person's client and another user's, by every loopback.
std::vector<Connection> everyones_by_every_loopback() {
  std::vector<Connection> made;
  for (uid_t owner : {::geteuid(), kOtherUser})
    for (Via via : page_attacks::kEveryVia) made.push_back(connect_by(via, owner));
  return made;
}

std::string who(testing_support::OwnerWay way, const Connection& c) {
  return std::string(testing_support::name(way)) + ", a client of " + std::to_string(c.owner) + " by " +
         page_attacks::name(c.via);
}

bool as_root() { return ::geteuid() == 0; }

}  // namespace

// The table tells the owner of a client by 127.0.0.1, ::1 and
// ::ffff:127.0.0.1 alike. Where its socket cannot be opened, or it answers
// ENOENT for every connection, it tells nothing, and says so: it cannot be
// asked, as a table that cannot tell a closed client from a live one must
// not be. A client that has reset its connection is gone, whatever the table.
TEST(PeerOwners, TheTableTellsEveryLoopbacksClientOrSaysItCannot) {
  if (!as_root()) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root to play another user";
    FAIL() << "needs root to play another user";
  }
  for (OwnerWay way : {OwnerWay::table, OwnerWay::table_refused, OwnerWay::table_blind}) {
    auto connections = everyones_by_every_loopback();
    Connection reset = connect_by(Via::mapped, ::geteuid());
    const linger abort{1, 0};
    ::setsockopt(reset.client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    reset.client.reset();
    testing_support::behind_fence(way, [&] {
      tk::PeerOwners owners;
      for (const Connection& c : connections) {
        // On the fenced thread, where the failures are.
        SCOPED_TRACE(who(way, c));
        const tk::PeerOwner owner = owners.of(c.accepted.get());
        if (way == OwnerWay::table) {
          EXPECT_EQ(owner.kind, tk::PeerOwner::user);
          EXPECT_EQ(owner.uid, c.owner);
          EXPECT_TRUE(owners.can_ask());
        } else {
          EXPECT_EQ(owner.kind, tk::PeerOwner::unknown);
          EXPECT_FALSE(owners.can_ask());
        }
      }
      EXPECT_EQ(owners.of(reset.accepted.get()).kind, tk::PeerOwner::gone) << testing_support::name(way);
    });
  }
}

// Where the table cannot be asked, /proc/net/tcp and /proc/net/tcp6 tell the
// same owners, for all the connections at once: a plain IPv4 client's row is
// in the one, an IPv6 client's and an IPv6 socket's that reached 127.0.0.1 in
// the other. Where they cannot be read either, nothing is told, and the
// answer says so.
TEST(PeerOwners, TheFilesTellEveryLoopbacksClientOrSayTheyCannot) {
  if (!as_root()) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root to play another user";
    FAIL() << "needs root to play another user";
  }
  for (OwnerWay way : {OwnerWay::table, OwnerWay::table_refused, OwnerWay::table_blind, OwnerWay::nothing}) {
    auto connections = everyones_by_every_loopback();
    connections.push_back(connect_by(Via::v4, ::geteuid()));
    const linger abort{1, 0};
    ::setsockopt(connections.back().client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    connections.back().client.reset();
    std::vector<int> fds;
    for (const Connection& c : connections) fds.push_back(c.accepted.get());
    std::vector<tk::PeerOwner> owners(fds.size());
    bool read = false;
    testing_support::behind_fence(way, [&] { read = tk::PeerOwners().of_all(fds, owners); });
    EXPECT_EQ(read, way != OwnerWay::nothing) << testing_support::name(way);
    for (size_t i = 0; i + 1 < connections.size(); ++i) {
      SCOPED_TRACE(who(way, connections[i]));
      if (way == OwnerWay::nothing) {
        EXPECT_EQ(owners[i].kind, tk::PeerOwner::unknown);
      } else {
        EXPECT_EQ(owners[i].kind, tk::PeerOwner::user);
        EXPECT_EQ(owners[i].uid, connections[i].owner);
      }
    }
    EXPECT_EQ(owners.back().kind, tk::PeerOwner::gone)
        << "a client that reset its connection, " << testing_support::name(way);
  }
}

namespace {

// A row as the kernel prints it: each 4 bytes of an address as a number of
// this machine's order, an IPv4 address alone in /proc/net/tcp.
std::string row_text(const tk::TcpEnds& ends, unsigned state, uid_t uid, bool tcp4) {
  auto address = [tcp4](const std::array<uint8_t, 16>& bytes) {
    uint32_t words[4];
    std::memcpy(words, bytes.data(), sizeof(words));
    char text[40];
    if (tcp4) {
      std::snprintf(text, sizeof(text), "%08X", words[3]);
    } else {
      std::snprintf(text, sizeof(text), "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
    }
    return std::string(text);
  };
  char line[512];
  std::snprintf(line, sizeof(line),
                "%4d: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 4242 1 "
                "0000000000000000 20 4 30 10 -1",
                7, address(ends.local).c_str(), ends.local_port, address(ends.remote).c_str(), ends.remote_port, state,
                uid);
  return line;
}

tk::TcpEnds ends_of(std::initializer_list<uint8_t> local, uint16_t local_port, std::initializer_list<uint8_t> remote,
                    uint16_t remote_port) {
  tk::TcpEnds ends;
  auto put = [](std::array<uint8_t, 16>& to, std::initializer_list<uint8_t> from) {
    if (from.size() == 4) {
      to[10] = to[11] = 0xff;
      std::copy(from.begin(), from.end(), to.begin() + 12);
    } else {
      std::copy(from.begin(), from.end(), to.begin());
    }
  };
  put(ends.local, local);
  put(ends.remote, remote);
  ends.local_port = local_port;
  ends.remote_port = remote_port;
  return ends;
}

}  // namespace

// Rows of either file read alike, and nothing else reads as one: a line cut
// short, a field of the wrong width or with a stray character, an owner past
// 32 bits.
TEST(TcpRows, ReadsRowsOfEitherFileAndNothingElse) {
  const tk::TcpEnds v4 = ends_of({127, 0, 0, 1}, 41000, {127, 0, 0, 1}, 24752);
  const tk::TcpEnds v6 = ends_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 41001,
                                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 24752);
  for (const auto& [line, ends, tcp4] :
       {std::tuple{row_text(v4, 1, 1000, true), v4, true}, std::tuple{row_text(v4, 1, 1000, false), v4, false},
        std::tuple{row_text(v6, 1, 1000, false), v6, false}}) {
    SCOPED_TRACE(line);
    const auto row = tk::TcpRows::parse(line);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ends == ends);
    EXPECT_EQ(row->state, 1u);
    EXPECT_EQ(row->uid, 1000u);
  }
  const std::string good = row_text(v4, 1, 1000, true);
  const std::string not_rows[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "",
      "   0:",
      good.substr(0, good.find(" 00000000:00000000")),                      // no more than the state
      std::string(good).replace(6, 1, ""),                                  // an address of 7 digits
      std::string(good).replace(good.find(':', 6) + 1, 1, ""),              // a port of 3 digits
      std::string(good).replace(7, 1, "G"),                                 // not hexadecimal
      std::string(good).replace(good.find(" 1000 ") + 1, 4, "10x0"),        // an owner with a letter
      std::string(good).replace(good.find(" 1000 ") + 1, 4, "4294967296"),  // 2^32
  };
  for (const std::string& line : not_rows) EXPECT_FALSE(tk::TcpRows::parse(line)) << line;
}

// A file read to its end across many reads: the rows wanted are found
// wherever they lie (the last one without a newline), a TIME_WAIT or LISTEN
// row is no one's, the server's own row (the ends the other way round) is not
// the client's, and a line longer than any read is skipped without losing the
// row after it.
TEST(TcpRows, FindsTheWantedRowsInAFileOfManyReads) {
  const tk::TcpEnds live = ends_of({127, 0, 0, 1}, 40001, {127, 0, 0, 1}, 24752);
  const tk::TcpEnds closing = ends_of({127, 0, 0, 1}, 40002, {127, 0, 0, 1}, 24752);
  const tk::TcpEnds listening = ends_of({127, 0, 0, 1}, 40003, {127, 0, 0, 1}, 24752);
  const tk::TcpEnds last = ends_of({127, 0, 0, 1}, 40004, {127, 0, 0, 1}, 24752);
  tk::TcpEnds server_side = live;
  std::swap(server_side.local, server_side.remote);
  std::swap(server_side.local_port, server_side.remote_port);

  std::string file = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  for (uint16_t port = 20000; port < 21000; ++port)
    file += row_text(ends_of({127, 0, 0, 1}, port, {127, 0, 0, 1}, 24752), 1, 7, true) + "\n";
  file += row_text(server_side, 1, 0, true) + "\n";
  file += row_text(closing, 6, 0, true) + "\n";
  file += row_text(listening, 0x0A, 1002, true) + "\n";
  file += std::string(100 * 1024, 'x') + "\n";
  file += row_text(live, 1, 1001, true) + "\n";
  file += row_text(last, 8, 1003, true);
  ASSERT_GT(file.size(), 128u * 1024);

  const velk::Fd fd(::memfd_create("rows", MFD_CLOEXEC));
  ASSERT_EQ(::write(fd.get(), file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  std::vector<tk::TcpEnds> wanted = {live, closing, listening, last};
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::optional<uid_t>> uids(wanted.size());
  ASSERT_TRUE(tk::TcpRows().find(fd.get(), wanted, uids));
  auto uid_of = [&](const tk::TcpEnds& ends) {
    return uids[static_cast<size_t>(std::find(wanted.begin(), wanted.end(), ends) - wanted.begin())];
  };
  EXPECT_EQ(uid_of(live), std::optional<uid_t>(1001));
  EXPECT_EQ(uid_of(last), std::optional<uid_t>(1003));
  EXPECT_EQ(uid_of(closing), std::nullopt);
  EXPECT_EQ(uid_of(listening), std::nullopt);
}
