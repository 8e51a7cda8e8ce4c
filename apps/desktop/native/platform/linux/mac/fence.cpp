// A process that reads untrusted files forbids itself to start programs or
// processes: whatever a reader's bytes make it attempt, nothing runs beside
// it. Threads are still made; a clone that shares memory and is no vfork
// (a sanitizer's tracer) cannot run another program either, as execve stays
// forbidden to it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr uint32_t kArchitecture = offsetof(seccomp_data, arch);
// The low half of the first argument: clone's flags.
constexpr uint32_t kFlags = offsetof(seccomp_data, args);

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) { return BPF_JUMP(code, k, yes, no); }

}  // namespace

bool forbid_children() {
#if defined(__x86_64__) || defined(__aarch64__)
  const uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> f{
      stmt(BPF_LD | BPF_W | BPF_ABS, kArchitecture),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      stmt(BPF_RET | BPF_K, refuse),
      stmt(BPF_LD | BPF_W | BPF_ABS, kNumber),
  };
#if defined(__x86_64__)
  // The x32 calls share the architecture's number.
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  f.push_back(stmt(BPF_RET | BPF_K, refuse));
#endif
  std::vector<long> refused{SYS_execve, SYS_execveat};
#ifdef SYS_fork
  refused.push_back(SYS_fork);
#endif
#ifdef SYS_vfork
  refused.push_back(SYS_vfork);
#endif
  for (const long nr : refused) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(stmt(BPF_RET | BPF_K, refuse));
  }
  // clone3 hides its flags in memory the filter cannot read: it is answered
  // as missing, and the C library falls back to clone.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  // clone: a thread, or a task sharing this memory that is not a vfork.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 6));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kFlags));
  f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 3, 0));
  f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 1, 0));
  f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0));
  f.push_back(stmt(BPF_RET | BPF_K, refuse));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Every thread of the process, not only this one.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
#else
  return false;
#endif
}

}  // namespace velk_mac
