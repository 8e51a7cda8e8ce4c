#include "owner_ways.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "util/errors.h"

namespace testing_support {
namespace {

// A filter for the calling thread alone (no TSYNC), which its new threads
// inherit: the socket table's socket cannot be opened, and with `no_files`
// no file either. 0, or the errno of what failed.
int refuse_table(bool no_files) {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return ENOMEM;
  int result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 2,
                                  scmp_arg_cmp{0, SCMP_CMP_EQ, AF_NETLINK, 0},
                                  scmp_arg_cmp{2, SCMP_CMP_EQ, NETLINK_SOCK_DIAG, 0});
  if (no_files)
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2)})
      if (result == 0) result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0);
  if (result == 0) result = ::seccomp_load(filter);
  ::seccomp_release(filter);
  return -result;
}

int put_up(OwnerWay way) {
  switch (way) {
    case OwnerWay::table: return 0;
    case OwnerWay::table_refused: return refuse_table(false);
    case OwnerWay::nothing: return refuse_table(true);
    case OwnerWay::table_blind:
      // The table of a network without these connections. /proc/net stays
      // the process's: it follows the main thread's network.
      return ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
  }
  return EINVAL;
}

}  // namespace

const char* name(OwnerWay way) {
  switch (way) {
    case OwnerWay::table: return "the table";
    case OwnerWay::table_refused: return "the table refused";
    case OwnerWay::table_blind: return "a table that answers ENOENT for every connection";
    case OwnerWay::nothing: return "neither the table nor /proc/net";
  }
  return "?";
}

bool behind_fence(OwnerWay way, const std::function<void()>& start) {
  int error = 0;
  std::thread([&] {
    error = put_up(way);
    if (error == 0) start();
  }).join();
  if (error != 0) ADD_FAILURE() << "no fence for " << name(way) << ": " << velk::errno_text(error);
  return error == 0;
}

}  // namespace testing_support
