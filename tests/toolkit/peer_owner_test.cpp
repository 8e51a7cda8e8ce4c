// Whose a loopback connection's client is, by every loopback a client may
// come by, asked of the kernel's socket table and of /proc/net where each can
// answer and where it cannot; and the rows of /proc/net read from any file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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
#include <map>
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

// A client of `owner` that came by `via`, and the server's end of it.
struct Connection {
  Via via;
  uid_t owner;
  velk::Fd client, accepted;
};

// Listeners of the test's own on 127.0.0.1 and ::1, as a server's.
class Loopbacks {
 public:
  Loopbacks() {
    for (bool v6 : {false, true}) {
      velk::Fd& listener = v6 ? v6_ : v4_;
      listener.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(listener.get(), 64) != 0 ||
          ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no listener: " << velk::errno_text(errno);
        return;
      }
      (v6 ? v6_port_ : v4_port_) = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
  }

  // A client connected by `via`, made by `owner` (another user only as root),
  // and, with `accepted`, the listener's end of it; else accept() takes it
  // later, in the order they came.
  Connection connect(Via via, uid_t owner, bool accepted = true) {
    Connection made{via, owner, {}, {}};
    // The system calls themselves, which change this thread alone.
    std::thread([&] {
      const long u = owner;
      if (owner == ::geteuid() || (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                                   ::syscall(SYS_setresgid, u, u, u) == 0 && ::syscall(SYS_setresuid, u, u, u) == 0))
        made.client.reset(page_attacks::start_connect(via == Via::v6 ? v6_port_ : v4_port_, via));
    }).join();
    EXPECT_TRUE(made.client.ok()) << page_attacks::name(via) << " as " << owner;
    if (accepted) accept(made);
    return made;
  }

  // The listener's end of `c`, whichever order the kernel hands them over in.
  void accept(Connection& c) {
    const std::string wanted = address_of(c.client.get(), ::getsockname);
    for (int tries = 0; tries < 64 && !c.accepted.ok(); ++tries) {
      if (const auto early = handed_.find(wanted); early != handed_.end()) {
        c.accepted = std::move(early->second);
        handed_.erase(early);
        break;
      }
      velk::Fd fd(::accept4((c.via == Via::v6 ? v6_ : v4_).get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.ok()) break;
      handed_.emplace(address_of(fd.get(), ::getpeername), std::move(fd));
    }
    EXPECT_TRUE(c.accepted.ok()) << page_attacks::name(c.via);
  }

 private:
  // An address and port as text, an IPv4 address alike in either family.
  static std::string address_of(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
      return std::string(text) + " " + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    }
    return std::string(text) + " " + std::to_string(ntohs(in6.sin6_port));
  }

  velk::Fd v4_, v6_;
  uint16_t v4_port_ = 0, v6_port_ = 0;
  std::map<std::string, velk::Fd> handed_;  // accepted before their turn
};

// The person's client and another user's, by every loopback.
std::vector<Connection> everyones_by_every_loopback(Loopbacks& loopbacks, bool accepted = true) {
  std::vector<Connection> made;
  for (uid_t owner : {::geteuid(), kOtherUser})
    for (Via via : page_attacks::kEveryVia) made.push_back(loopbacks.connect(via, owner, accepted));
  return made;
}

// A client that has reset its connection, and the server's end of it.
Connection reset_by(Loopbacks& loopbacks, Via via) {
  Connection made = loopbacks.connect(via, ::geteuid());
  const linger abort{1, 0};
  ::setsockopt(made.client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  made.client.reset();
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
// ENOENT for every connection, it tells nothing and says it cannot be asked:
// a table that cannot tell a live client from a closed one is no use asking.
// A client that has reset its connection is gone, whatever the table.
TEST(PeerOwners, TheTableTellsEveryLoopbacksClientOrSaysItCannot) {
  if (!as_root()) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root to play another user";
    FAIL() << "needs root to play another user";
  }
  for (OwnerWay way : {OwnerWay::table, OwnerWay::table_refused, OwnerWay::table_blind}) {
    Loopbacks loopbacks;
    const auto connections = everyones_by_every_loopback(loopbacks);
    const Connection reset = reset_by(loopbacks, Via::mapped);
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
// the other. The reading also tells about the clients that had connected and
// were not accepted yet, and about them only. Where the files cannot be read
// either, nothing is told, and the answer says so.
TEST(PeerOwners, TheFilesTellEveryLoopbacksClientOrSayTheyCannot) {
  if (!as_root()) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "needs root to play another user";
    FAIL() << "needs root to play another user";
  }
  for (OwnerWay way : {OwnerWay::table, OwnerWay::table_refused, OwnerWay::table_blind, OwnerWay::nothing}) {
    Loopbacks loopbacks;
    const auto connections = everyones_by_every_loopback(loopbacks);
    const Connection reset = reset_by(loopbacks, Via::v4);
    auto waiting = everyones_by_every_loopback(loopbacks, false);
    std::vector<int> fds;
    for (const Connection& c : connections) fds.push_back(c.accepted.get());
    fds.push_back(reset.accepted.get());
    std::vector<tk::PeerOwner> owners(fds.size());
    tk::PeerOwners asked;
    bool read = false;
    testing_support::behind_fence(way, [&] { read = asked.of_all(fds, owners); });
    EXPECT_EQ(read, way != OwnerWay::nothing) << testing_support::name(way);
    EXPECT_EQ(owners.back().kind, tk::PeerOwner::gone)
        << "a client that reset its connection, " << testing_support::name(way);

    auto later = everyones_by_every_loopback(loopbacks, false);
    for (auto* group : {&waiting, &later})
      for (Connection& c : *group) loopbacks.accept(c);
    for (size_t i = 0; i < connections.size(); ++i) {
      SCOPED_TRACE(who(way, connections[i]));
      const tk::PeerOwner recalled = asked.recall(waiting[i].accepted.get());
      if (way == OwnerWay::nothing) {
        EXPECT_EQ(owners[i].kind, tk::PeerOwner::unknown);
        EXPECT_EQ(recalled.kind, tk::PeerOwner::unknown) << "connected before the reading";
      } else {
        EXPECT_EQ(owners[i].kind, tk::PeerOwner::user);
        EXPECT_EQ(owners[i].uid, connections[i].owner);
        EXPECT_EQ(recalled.kind, tk::PeerOwner::user) << "connected before the reading";
        EXPECT_EQ(recalled.uid, waiting[i].owner) << "connected before the reading";
      }
      EXPECT_EQ(asked.recall(later[i].accepted.get()).kind, tk::PeerOwner::unknown) << "connected after the reading";
    }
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

// A file read to its end across many reads: every row comes, in order,
// wherever it lies (the last one without a newline), and a line longer than
// any read is skipped without losing the row after it.
TEST(TcpRows, ReadsEveryRowOfAFileOfManyReads) {
  const tk::TcpEnds after_long = ends_of({127, 0, 0, 1}, 40001, {127, 0, 0, 1}, 24752);
  const tk::TcpEnds last = ends_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40002,
                                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 24752);
  std::string file = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  for (uint16_t port = 20000; port < 21000; ++port)
    file += row_text(ends_of({127, 0, 0, 1}, port, {127, 0, 0, 1}, 24752), 1, port, true) + "\n";
  file += std::string(100 * 1024, 'x') + "\n";
  file += row_text(after_long, 1, 1001, true) + "\n";
  file += row_text(last, 8, 1002, false);
  ASSERT_GT(file.size(), 128u * 1024);

  const velk::Fd fd(::memfd_create("rows", MFD_CLOEXEC));
  ASSERT_EQ(::write(fd.get(), file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  std::vector<tk::TcpRows::Row> rows;
  ASSERT_TRUE(tk::TcpRows().read(fd.get(), [&](const tk::TcpRows::Row& row) { rows.push_back(row); }));
  ASSERT_EQ(rows.size(), 1002u);
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(rows[i].ends.local_port, 20000 + i);
    ASSERT_EQ(rows[i].uid, 20000 + i);
  }
  EXPECT_TRUE(rows[1000].ends == after_long);
  EXPECT_EQ(rows[1000].uid, 1001u);
  EXPECT_TRUE(rows[1001].ends == last);
  EXPECT_EQ(rows[1001].state, 8u);
  EXPECT_EQ(rows[1001].uid, 1002u);
}
