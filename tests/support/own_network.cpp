/*
 * Gives a test body a throwaway network by moving a short-lived thread into fresh namespaces and
 * setting them up there. The hosts text goes to a temporary file first, then the thread unshares,
 * covers /etc/hosts if asked, raises the loopback and may strip its addresses. The body runs only
 * if these steps succeed; a failed one is recorded as a test failure.
 */
#include "own_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "files_support.h"
#include "util/errors.h"
#include "util/fd.h"

namespace testing_support {
namespace {

// Takes an address off the loopback, through the kernel's routing socket.
bool remove_address(int family, const void* address, size_t size, unsigned char prefix) {
  velk::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  // Zeroed, with room behind the message for one address attribute: an IPv6 address needs 4 + 16 =
  // 20 of the 64 bytes.
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  // Covers the header and message alone at first, since the attribute's place is worked out from
  // it; the attribute is added to it before sending.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_DELADDR;
  // Without the ACK flag the kernel would stay silent on success, and the recv below would wait
  // forever.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.message.ifa_family = static_cast<unsigned char>(family);
  request.message.ifa_prefixlen = prefix;
  request.message.ifa_index = ::if_nametoindex("lo");
  auto* local = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  local->rta_type = IFA_LOCAL;
  local->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(local), address, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(local->rta_len);
  if (!fd.ok() || ::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) {
    ADD_FAILURE() << "no routing socket: " << velk::errno_text(errno);
    return false;
  }
  char answer[1024];
  const ssize_t n = ::recv(fd.get(), answer, sizeof(answer), 0);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An acknowledgement is an NLMSG_ERROR whose error is 0; a refusal carries a negative errno,
  // hence the minus. A failed or short recv ends as EPROTO.
  const int error = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR
                        ? -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error
                        : EPROTO;
  if (error != 0) ADD_FAILURE() << "the loopback keeps an address: " << velk::errno_text(error);
  return error == 0;
}

// Namespaces belong to the thread that made them, and to what it starts.
bool enter(const OwnNetwork& network, const std::filesystem::path& hosts_file) {
  const int flags = CLONE_NEWNET | (network.hosts ? CLONE_NEWNS : 0);
  if (::unshare(flags) != 0) {
    ADD_FAILURE() << "no namespace of the test's own: " << velk::errno_text(errno);
    return false;
  }
  if (network.hosts) {
    // Private first, so the hosts file below never reaches the machine's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "no hosts file of the test's own: " << velk::errno_text(errno);
      return false;
    }
  }
  // Opened after unshare, so the ioctls reach the new namespace's loopback, which starts out down.
  velk::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd.ok() || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
    ADD_FAILURE() << "no loopback: " << velk::errno_text(errno);
    return false;
  }
  // Adds IFF_UP to the flags just read, so the others are kept.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
    ADD_FAILURE() << "the loopback stays down: " << velk::errno_text(errno);
    return false;
  }
  if (network.addresses) return true;
  const in_addr v4{htonl(INADDR_LOOPBACK)};
  // Must follow raising the loopback, which is when the kernel assigns these addresses.
  return remove_address(AF_INET, &v4, sizeof(v4), 8) && remove_address(AF_INET6, &in6addr_loopback, 16, 128);
}

}  // namespace

void in_own_network(const OwnNetwork& network, const std::function<void()>& body) {
  files_support::TempDir dir("velk-network");
  const auto hosts_file = dir / "hosts";
  if (network.hosts) std::ofstream(hosts_file) << *network.hosts;
  // The join keeps the captured references and the temporary folder alive until the body ends. An
  // exception leaving the body would terminate the process.
  std::thread([&] {
    if (enter(network, hosts_file)) body();
  }).join();
}

}  // namespace testing_support
