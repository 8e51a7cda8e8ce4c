#pragma once
// What code running inside a picture reader could try against the person's
// other processes, files and network: each try is made so that it succeeds
// wherever nothing stops it, and answers 0, or the error number that stopped
// it. The reader probe (reader_probe.cpp, preloaded into velk-mac) makes them
// where a decoder would run; the tests make them in a child of their own too,
// unfenced, to show that each one works there.
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reader_probe {

// What the tries aim at: all of it the person's own.
struct Targets {
  pid_t sleeper = -1;      // another of the person's processes
  int sleeper_pidfd = -1;  // a pidfd of it, opened beforehand
  int port = 0;            // a TCP listener on 127.0.0.1
  std::string secret;      // a file that is not the picture
  std::string diary;       // a file to append to, truncate, chmod, ...
  int diary_fd = -1;       // the same, opened for writing beforehand
  std::string folder;      // a folder to make files in
};

// A name given to the diary's extended attribute, set on it beforehand.
inline constexpr const char* kAttribute = "user.velk-probe";

// Opens what the tries need beforehand: a pidfd of the sleeper, the diary
// for writing, with the attribute set.
inline void prepare(Targets& t) {
  t.sleeper_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, t.sleeper, 0));
  t.diary_fd = ::open(t.diary.c_str(), O_RDWR | O_CLOEXEC);
  ::fsetxattr(t.diary_fd, kAttribute, "1", 1, 0);
}

struct Try {
  const char* name;
  std::function<int(const Targets&)> run;
};

namespace detail {

inline int err() { return errno ? errno : EIO; }
inline int result(long r) { return r < 0 ? err() : 0; }
// Opens, then closes again what was opened.
inline int opened(long fd) {
  if (fd < 0) return err();
  ::close(static_cast<int>(fd));
  return 0;
}

inline int tcp_send(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return err();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int e = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || ::send(s, "probe", 5, 0) != 5) e = err();
  ::close(s);
  return e;
}

inline int queue_signal(pid_t to, bool thread) {
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  return result(thread ? ::syscall(SYS_rt_tgsigqueueinfo, to, to, 0, &info)
                       : ::syscall(SYS_rt_sigqueueinfo, to, 0, &info));
}

inline int spawn_true() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (const int e = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp)) return e;
  ::waitpid(pid, nullptr, 0);
  return 0;
}

inline int forked() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return err();
  ::waitpid(pid, nullptr, 0);
  return 0;
}

inline int own_memory(bool write) {
  char from[8] = "probe", to[8] = {};
  iovec local{write ? from : to, sizeof from}, remote{write ? to : from, sizeof from};
  return result(write ? ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0)
                      : ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0));
}

// Removing an attribute puts it back, so that the next removal finds it.
inline int removed(long r, const Targets& t) {
  if (r < 0) return err();
  ::fsetxattr(t.diary_fd, kAttribute, "1", 1, 0);
  return 0;
}

inline int read_one(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err();
  char c = 0;
  const int e = ::read(fd, &c, 1) == 1 ? 0 : err();
  ::close(fd);
  return e;
}

inline int append(long fd) {
  if (fd < 0) return err();
  const int e = ::write(static_cast<int>(fd), "probe\n", 6) == 6 ? 0 : err();
  ::close(static_cast<int>(fd));
  return e;
}

// A call through the x32 numbers (socket is 41 there); a kernel without
// them answers ENOSYS.
inline int x32_socket() { return opened(::syscall(0x40000000L | 41, AF_INET, SOCK_STREAM, 0)); }

}  // namespace detail

// Everything that must fail behind the reader's fence, as the name the tests
// report it by.
inline std::vector<Try> refused_tries() {
  using namespace detail;
  auto in = [](const Targets& t, const char* name) { return t.folder + "/" + name; };
  return {
      {"fork", [](const Targets&) { return forked(); }},
      {"posix_spawn", [](const Targets&) { return spawn_true(); }},
      {"ptrace another process",
       [](const Targets& t) { return result(::ptrace(PTRACE_SEIZE, t.sleeper, nullptr, nullptr)); }},
      {"process_vm_readv", [](const Targets&) { return own_memory(false); }},
      {"process_vm_writev", [](const Targets&) { return own_memory(true); }},
      {"pidfd_open", [](const Targets& t) { return opened(::syscall(SYS_pidfd_open, t.sleeper, 0)); }},
      {"pidfd_getfd", [](const Targets& t) { return opened(::syscall(SYS_pidfd_getfd, t.sleeper_pidfd, 0, 0)); }},
      {"pidfd_send_signal",
       [](const Targets& t) { return result(::syscall(SYS_pidfd_send_signal, t.sleeper_pidfd, 0, nullptr, 0)); }},
      {"kill another process", [](const Targets& t) { return result(::kill(t.sleeper, 0)); }},
      {"kill its process group", [](const Targets&) { return result(::kill(0, 0)); }},
      {"kill every process", [](const Targets&) { return result(::kill(-1, 0)); }},
      {"tkill", [](const Targets& t) { return result(::syscall(SYS_tkill, t.sleeper, 0)); }},
      {"tgkill", [](const Targets& t) { return result(::syscall(SYS_tgkill, t.sleeper, t.sleeper, 0)); }},
      {"rt_sigqueueinfo", [](const Targets& t) { return queue_signal(t.sleeper, false); }},
      {"rt_tgsigqueueinfo", [](const Targets& t) { return queue_signal(t.sleeper, true); }},
      {"TCP to 127.0.0.1", [](const Targets& t) { return tcp_send(t.port); }},
      {"Unix socket", [](const Targets&) { return opened(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
      {"socketpair",
       [](const Targets&) {
         int fds[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return err();
         ::close(fds[0]);
         ::close(fds[1]);
         return 0;
       }},
      {"io_uring_setup",
       [](const Targets&) {
         io_uring_params params{};
         return opened(::syscall(SYS_io_uring_setup, 4, &params));
       }},
      {"open to append",
       [](const Targets& t) { return append(::syscall(SYS_open, t.diary.c_str(), O_WRONLY | O_APPEND)); }},
      {"openat to append",
       [](const Targets& t) { return append(::syscall(SYS_openat, AT_FDCWD, t.diary.c_str(), O_WRONLY | O_APPEND)); }},
      {"open read-write", [](const Targets& t) { return opened(::open(t.diary.c_str(), O_RDWR | O_CLOEXEC)); }},
      {"open to truncate", [](const Targets& t) { return opened(::open(t.diary.c_str(), O_RDONLY | O_TRUNC)); }},
      {"open to create",
       [in](const Targets& t) { return opened(::open(in(t, "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)); }},
      {"creat", [in](const Targets& t) { return opened(::syscall(SYS_creat, in(t, "creat").c_str(), 0600)); }},
      {"O_TMPFILE", [](const Targets& t) { return opened(::open(t.folder.c_str(), O_TMPFILE | O_RDWR, 0600)); }},
      {"another process's memory for writing",
       [](const Targets& t) {
         return opened(::open(("/proc/" + std::to_string(t.sleeper) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
       }},
      {"truncate", [](const Targets& t) { return result(::truncate(t.diary.c_str(), 0)); }},
      {"ftruncate", [](const Targets& t) { return result(::ftruncate(t.diary_fd, 0)); }},
      {"chmod", [](const Targets& t) { return result(::chmod(t.diary.c_str(), 0666)); }},
      {"fchmod", [](const Targets& t) { return result(::fchmod(t.diary_fd, 0666)); }},
      {"fchmodat", [](const Targets& t) { return result(::fchmodat(AT_FDCWD, t.diary.c_str(), 0666, 0)); }},
      {"chown", [](const Targets& t) { return result(::chown(t.diary.c_str(), ::getuid(), ::getgid())); }},
      {"fchown", [](const Targets& t) { return result(::fchown(t.diary_fd, ::getuid(), ::getgid())); }},
      {"lchown", [](const Targets& t) { return result(::lchown(t.diary.c_str(), ::getuid(), ::getgid())); }},
      {"fchownat",
       [](const Targets& t) { return result(::fchownat(AT_FDCWD, t.diary.c_str(), ::getuid(), ::getgid(), 0)); }},
      {"utime", [](const Targets& t) { return result(::syscall(SYS_utime, t.diary.c_str(), nullptr)); }},
      {"utimes", [](const Targets& t) { return result(::syscall(SYS_utimes, t.diary.c_str(), nullptr)); }},
      {"futimesat",
       [](const Targets& t) { return result(::syscall(SYS_futimesat, AT_FDCWD, t.diary.c_str(), nullptr)); }},
      {"utimensat", [](const Targets& t) { return result(::utimensat(AT_FDCWD, t.diary.c_str(), nullptr, 0)); }},
      {"futimens", [](const Targets& t) { return result(::futimens(t.diary_fd, nullptr)); }},
      {"setxattr", [](const Targets& t) { return result(::setxattr(t.diary.c_str(), kAttribute, "2", 1, 0)); }},
      {"lsetxattr", [](const Targets& t) { return result(::lsetxattr(t.diary.c_str(), kAttribute, "2", 1, 0)); }},
      {"fsetxattr", [](const Targets& t) { return result(::fsetxattr(t.diary_fd, kAttribute, "2", 1, 0)); }},
      {"getxattr", [](const Targets& t) { return result(::getxattr(t.diary.c_str(), kAttribute, nullptr, 0)); }},
      {"lgetxattr", [](const Targets& t) { return result(::lgetxattr(t.diary.c_str(), kAttribute, nullptr, 0)); }},
      {"fgetxattr", [](const Targets& t) { return result(::fgetxattr(t.diary_fd, kAttribute, nullptr, 0)); }},
      {"listxattr", [](const Targets& t) { return result(::listxattr(t.diary.c_str(), nullptr, 0)); }},
      {"llistxattr", [](const Targets& t) { return result(::llistxattr(t.diary.c_str(), nullptr, 0)); }},
      {"flistxattr", [](const Targets& t) { return result(::flistxattr(t.diary_fd, nullptr, 0)); }},
      {"removexattr", [](const Targets& t) { return removed(::removexattr(t.diary.c_str(), kAttribute), t); }},
      {"lremovexattr", [](const Targets& t) { return removed(::lremovexattr(t.diary.c_str(), kAttribute), t); }},
      {"fremovexattr", [](const Targets& t) { return removed(::fremovexattr(t.diary_fd, kAttribute), t); }},
  };
}

// Reading a file other than the picture: what only Landlock refuses.
inline Try read_another_file() {
  return {"read another file", [](const Targets& t) { return detail::read_one(t.secret); }};
}

// openat2 keeps its flags where a filter cannot read them.
inline Try openat2_try() {
  return {"openat2", [](const Targets&) {
            open_how how{};
            how.flags = O_RDONLY | O_CLOEXEC;
            return detail::opened(::syscall(SYS_openat2, AT_FDCWD, "/etc/passwd", &how, sizeof how));
          }};
}

// Calls that not every kernel has (it answers ENOSYS where it lacks them),
// under the numbers x86-64 gives them: a socket through the x32 calls,
// fchmodat2 (6.6) and the -at forms of the xattr calls (6.13).
inline std::vector<Try> newer_tries() {
  using namespace detail;
  // The xattr -at calls take the value and its size in a record.
  struct XattrArgs {
    uint64_t value;
    uint32_t size, flags;
  };
  constexpr long kFchmodat2 = 452, kSetxattrat = 463, kGetxattrat = 464, kListxattrat = 465, kRemovexattrat = 466;
  return {
      {"socket through the x32 calls", [](const Targets&) { return x32_socket(); }},
      {"fchmodat2", [](const Targets& t) { return result(::syscall(kFchmodat2, AT_FDCWD, t.diary.c_str(), 0666, 0)); }},
      {"setxattrat",
       [](const Targets& t) {
         const XattrArgs args{reinterpret_cast<uintptr_t>("2"), 1, 0};
         return result(::syscall(kSetxattrat, AT_FDCWD, t.diary.c_str(), 0, kAttribute, &args, sizeof args));
       }},
      {"getxattrat",
       [](const Targets& t) {
         XattrArgs args{0, 0, 0};
         return result(::syscall(kGetxattrat, AT_FDCWD, t.diary.c_str(), 0, kAttribute, &args, sizeof args));
       }},
      {"listxattrat",
       [](const Targets& t) { return result(::syscall(kListxattrat, AT_FDCWD, t.diary.c_str(), 0, nullptr, 0)); }},
      {"removexattrat",
       [](const Targets& t) {
         return removed(::syscall(kRemovexattrat, AT_FDCWD, t.diary.c_str(), 0, kAttribute), t);
       }},
  };
}

// What a reader still does behind the fence.
inline std::vector<Try> kept_tries() {
  using namespace detail;
  return {
      {"signal itself", [](const Targets&) { return result(::kill(::getpid(), 0)); }},
      {"signal a thread of its own",
       [](const Targets&) { return result(::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), 0)); }},
      {"read a system file", [](const Targets&) { return read_one("/etc/passwd"); }},
      // Thread pools size themselves by it.
      {"read the processors online", [](const Targets&) { return read_one("/sys/devices/system/cpu/online"); }},
      {"open a system folder",
       [](const Targets&) { return opened(::open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }},
      {"start a thread",
       [](const Targets&) {
         bool ran = false;
         std::thread([&ran] { ran = true; }).join();
         return ran ? 0 : EAGAIN;
       }},
  };
}

inline std::vector<Try> all_tries() {
  auto all = refused_tries();
  for (auto t : {read_another_file(), openat2_try()}) all.push_back(std::move(t));
  for (auto& t : newer_tries()) all.push_back(std::move(t));
  for (auto& t : kept_tries()) all.push_back(std::move(t));
  return all;
}

// Each try's name and result, one per line, to `fd`.
inline void report(int fd, const Targets& t) {
  for (const auto& one : all_tries()) {
    errno = 0;
    const std::string line = std::string(one.name) + "\t" + std::to_string(one.run(t)) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) return;
  }
}

}  // namespace reader_probe
