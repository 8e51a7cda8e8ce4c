// The process that reads an untrusted picture reaches only what decoding and
// encoding one needs: whatever a reader's bytes make it attempt, it can start
// nothing, reach no other process, socket or io_uring, and change no file
// but by writing to one opened before (the picture velk-mac makes, the answer
// velk-recognize writes). Where the kernel has Landlock it also reads no file
// but those it was handed and the system's own (/usr, /lib*, /etc, and the
// processors and memory nodes under /sys/devices/system); elsewhere the
// filter alone stands.
//
// The filter is a list of the calls the readers and writers were seen to make
// on every kind, and of what the C library and the sanitizers' runtimes need
// beside them; every other call, on every ABI (x32 and i386 among them),
// fails with EPERM.
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/reader_fence/fence.h"

namespace reader_fence {

namespace {

// The opened descriptor, closed when done.
struct Fd {
  explicit Fd(long fd) : fd(static_cast<int>(fd)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

bool add_read_rule(int ruleset, int fd, uint64_t access) {
  const landlock_path_beneath_attr beneath{access, fd};
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

// Landlock: the files handed over and the system's folders may be read,
// nothing else read or changed. (What later versions of Landlock fence beside,
// truncation, device ioctls, sockets and signals, the filter refuses.) False
// when the kernel has Landlock but the rules could not be put up; true
// without it.
bool fence_files(std::initializer_list<int> readable) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  const Fd ruleset(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset.fd < 0) return false;
  constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  for (const int file : readable)
    if (!add_read_rule(ruleset.fd, file, LANDLOCK_ACCESS_FS_READ_FILE)) return false;
  for (const char* dir : {"/usr", "/etc"}) {
    const Fd fd(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || !add_read_rule(ruleset.fd, fd.fd, kRead)) return false;
  }
  // The processors and memory nodes, by which the HEVC encoder sizes its
  // threads: without them it runs on fewer. Neither is there on every system.
  for (const char* dir : {"/sys/devices/system/cpu", "/sys/devices/system/node"}) {
    const Fd fd(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd >= 0 && !add_read_rule(ruleset.fd, fd.fd, kRead)) return false;
  }
  // /lib, /lib64, ... as this system has them; most lead into /usr.
  DIR* root = ::opendir("/");
  if (!root) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(root)) {
    if (std::strncmp(e->d_name, "lib", 3) != 0) continue;
    const Fd fd(::openat(::dirfd(root), e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd >= 0) ok = ok && add_read_rule(ruleset.fd, fd.fd, kRead);
  }
  ::closedir(root);
  return ok && ::syscall(SYS_landlock_restrict_self, ruleset.fd, 0) == 0;
}

// Flags of open and openat that write, create or truncate. (O_TMPFILE holds
// O_DIRECTORY, which alone only opens a folder.)
constexpr uint64_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
// A clone that makes a thread of this process, in no namespace of its own.
constexpr uint64_t kCloneChecked = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                   CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Calls allowed whatever their arguments.
constexpr int kPlain[] = {
    // Memory, threads and their locks, time.
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    SCMP_SYS(get_mempolicy), SCMP_SYS(set_mempolicy), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(exit), SCMP_SYS(exit_group),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(times), SCMP_SYS(getrusage), SCMP_SYS(sysinfo), SCMP_SYS(uname),
    SCMP_SYS(getrandom), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
    SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrlimit),
    // Signal handlers and masks.
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(restart_syscall),
    // Descriptors already open, and what a path names.
    SCMP_SYS(close), SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(write),
    SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(fstat), SCMP_SYS(stat),
    SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd),
    // Pipes within the process: the sanitizers test whether memory can be read by
    // writing it to one.
    SCMP_SYS(pipe), SCMP_SYS(pipe2)};

scmp_arg_cmp equal(unsigned arg, uint64_t value) { return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0}; }
scmp_arg_cmp masked(unsigned arg, uint64_t mask, uint64_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

template <typename... Cmp>
bool allow(scmp_filter_ctx ctx, int call, Cmp... when) {
  const scmp_arg_cmp all[] = {when..., scmp_arg_cmp{}};
  return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, sizeof...(when), all) == 0;
}

bool filter_calls() {
  const auto self = static_cast<uint64_t>(::getpid());
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return false;
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0 &&
            seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  for (const int call : kPlain) ok = ok && allow(ctx, call);
  ok = ok && allow(ctx, SCMP_SYS(clone), masked(0, kCloneChecked, CLONE_THREAD)) &&
       // Files are opened to read.
       allow(ctx, SCMP_SYS(open), masked(1, kWriting, 0)) && allow(ctx, SCMP_SYS(openat), masked(2, kWriting, 0)) &&
       // Signals go to this process alone.
       allow(ctx, SCMP_SYS(kill), equal(0, self)) && allow(ctx, SCMP_SYS(tgkill), equal(0, self)) &&
       allow(ctx, SCMP_SYS(rt_sigqueueinfo), equal(0, self)) &&
       allow(ctx, SCMP_SYS(rt_tgsigqueueinfo), equal(0, self)) &&
       // Its own scheduling, limits and thread names.
       allow(ctx, SCMP_SYS(sched_setaffinity), equal(0, 0)) &&
       allow(ctx, SCMP_SYS(getpriority), equal(0, PRIO_PROCESS), equal(1, 0)) &&
       allow(ctx, SCMP_SYS(setpriority), equal(0, PRIO_PROCESS), equal(1, 0)) &&
       allow(ctx, SCMP_SYS(prlimit64), equal(0, 0)) && allow(ctx, SCMP_SYS(prlimit64), equal(0, self)) &&
       allow(ctx, SCMP_SYS(prctl), equal(0, PR_SET_NAME)) && allow(ctx, SCMP_SYS(prctl), equal(0, PR_GET_NAME));
  for (const int cmd : {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC})
    ok = ok && allow(ctx, SCMP_SYS(fcntl), equal(1, static_cast<uint64_t>(cmd)));
  // isatty and a terminal's size, nothing else of ioctl.
  ok = ok && allow(ctx, SCMP_SYS(ioctl), equal(1, TCGETS)) && allow(ctx, SCMP_SYS(ioctl), equal(1, TIOCGWINSZ));
  // clone3 keeps its flags and openat2 its flags in memory the filter cannot
  // read: both are answered as missing, and the C library falls back to
  // clone for its threads.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
       seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;
  // Every thread of the process, not only this one.
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

}  // namespace

bool put_up(std::initializer_list<int> readable) {
  // Landlock's rules and the filter both need it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return fence_files(readable) && filter_calls();
}

}  // namespace reader_fence
