// Preloaded by bench_owner_way's "blind" way: the kernel's socket table is
// asked from a network namespace without the program's connections, so it
// answers ENOENT for every one of them, as a kernel without the table's TCP
// part does. Everything else the program does stays in its own network.
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int home = -1, away = -1;

// While the program is still one thread.
__attribute__((constructor)) void make_away() {
  home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || ::unshare(CLONE_NEWNET) != 0 || (away = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) < 0 ||
      ::setns(home, CLONE_NEWNET) != 0) {
    std::perror("bench_owner_blind");
    std::_Exit(1);
  }
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  if (domain != AF_NETLINK || protocol != NETLINK_SOCK_DIAG)
    return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  // A thread's own network: only this thread moves, and comes back at once.
  if (::setns(away, CLONE_NEWNET) != 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  if (::setns(home, CLONE_NEWNET) != 0) {
    std::perror("bench_owner_blind: back to the program's network");
    std::_Exit(1);
  }
  return fd;
}
