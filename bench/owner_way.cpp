// Starts a program (a page server) with one way left of learning whose a
// loopback connection is, for bench/other-user. Needs root.
//
//   bench_owner_way table|refused|blind|nothing PROGRAM [ARG...]
//
//   table    as the machine has it
//   refused  a seccomp filter makes the socket table's socket fail with
//            EAFNOSUPPORT, as a sandbox that allows only AF_UNIX, AF_INET and
//            AF_INET6 does
//   blind    the table answers ENOENT for every connection, as a kernel
//            without its TCP part does: the preloaded bench_owner_blind
//            (beside this program) opens the table's sockets in a network
//            namespace of their own
//   nothing  refused, and /proc/net hidden: an empty tmpfs over the
//            process's /proc/self/net
//
// In every way the program sees an /etc/hosts of its own (in a mount
// namespace of its own) in which "localhost" is 127.0.0.1 and ::1, so that a
// page server started on "localhost" listens on both loopbacks, as the
// program's does whatever the machine's hosts file says. The program runs in
// this process (same pid), so it can be stopped and its processor time read
// as its own.
#include <linux/netlink.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "bench_owner_way: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Mounts of this process's own, with an /etc/hosts that names both loopbacks.
bool own_hosts() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char path[] = "/tmp/bench-owner-way-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  static const char kHosts[] = "127.0.0.1 localhost\n::1 localhost\n";
  const bool written =
      ::write(fd, kHosts, sizeof(kHosts) - 1) == static_cast<ssize_t>(sizeof(kHosts) - 1) && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  return mounted;
}

bool refuse_table() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  const bool ok = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 2,
                                     scmp_arg_cmp{0, SCMP_CMP_EQ, AF_NETLINK, 0},
                                     scmp_arg_cmp{2, SCMP_CMP_EQ, NETLINK_SOCK_DIAG, 0}) == 0 &&
                  ::seccomp_load(filter) == 0;
  ::seccomp_release(filter);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s table|refused|blind|nothing PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string way = argv[1];
  if (way != "table" && way != "refused" && way != "blind" && way != "nothing") {
    std::fprintf(stderr, "bench_owner_way: no way called %s\n", way.c_str());
    return 2;
  }
  if (!own_hosts()) return fail("an /etc/hosts of its own");
  if (way == "blind") {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return fail("/proc/self/exe");
    self.resize(static_cast<size_t>(n));
    const std::string preload = self.substr(0, self.rfind('/') + 1) + "libbench_owner_blind.so";
    if (::access(preload.c_str(), R_OK) != 0) return fail(preload.c_str());
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
  } else if (way == "nothing") {
    if (::mount("none", "/proc/self/net", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
      return fail("a tmpfs over /proc/self/net");
  }
  if ((way == "refused" || way == "nothing") && !refuse_table()) return fail("seccomp filter");
  ::execv(argv[2], argv + 2);
  return fail(argv[2]);
}
