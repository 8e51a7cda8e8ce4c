// caffeinate [-d] [-i] [-m] [-s] [-u] [-t SECONDS] [-w PID]: holds an idle and
// sleep inhibitor (systemd-inhibit, in a process group of its own) until
// SIGTERM, SIGINT or SIGHUP, until SECONDS have passed, or until PID ends;
// the inhibitor's group ends with it. Ended by a signal, it dies of that
// signal once the inhibitor is gone.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/mac/mac.h"

namespace velk_mac {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<long long> number(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

int caffeinate(int argc, char** argv) {
  // Before anything starts: a signal from now on is read, not obeyed, so the
  // inhibitor never outlives this process's end by a signal.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);

  std::optional<long long> seconds;
  std::optional<long long> watched;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-d" || a == "-i" || a == "-m" || a == "-s" || a == "-u") continue;
    if ((a == "-t" || a == "-w") && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || (a == "-w" && (*n <= 0 || *n > 0x3fffffff))) {
        std::fprintf(stderr, "caffeinate: invalid value %s for %s\n", argv[i], argv[i - 1]);
        return 1;
      }
      (a == "-t" ? seconds : watched) = *n;
      continue;
    }
    std::fprintf(stderr, "usage: caffeinate [-dimsu] [-t timeout] [-w pid]\n");
    return 1;
  }

  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("caffeinate");
    return 1;
  }
  // Gone before it is watched: nothing to wait for.
  int watch_fd = -1;
  if (watched) {
    watch_fd = open_pidfd(static_cast<pid_t>(*watched));
    if (watch_fd < 0 && errno == ESRCH) return 0;
  }

  pid_t inhibitor = 0;
  if (start_tool("systemd-inhibit",
                 {"--what=idle:sleep", "--who=VelkOS", "--why=Keeping the computer awake", "--mode=block",
                  "/usr/bin/sleep", "infinity"},
                 -1, true, inhibitor) != 0)
    return 1;
  const int inhibitor_fd = open_pidfd(inhibitor);

  const auto deadline = seconds ? std::optional(Clock::now() + std::chrono::seconds(*seconds)) : std::nullopt;
  int ended_by = 0;
  bool inhibitor_ended = false;
  for (;;) {
    long long wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) break;
      wait_ms = left;
    }
    // Without a pidfd, a look every 200 ms.
    if ((watched && watch_fd < 0) || inhibitor_fd < 0) wait_ms = wait_ms < 0 ? 200 : std::min<long long>(wait_ms, 200);
    pollfd fds[3] = {{signals, POLLIN, 0}, {inhibitor_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ended_by = static_cast<int>(info.ssi_signo);
        break;
      }
    }
    if (watched && ((watch_fd >= 0 && (fds[2].revents & POLLIN)) || (watch_fd < 0 && gone(*watched)))) break;
    if ((inhibitor_fd >= 0 && (fds[1].revents & POLLIN)) || inhibitor_fd < 0) {
      // Not reaped yet: while it is a zombie its group's id stays its own.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(inhibitor), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == inhibitor) {
        inhibitor_ended = true;
        break;
      }
    }
  }

  ::kill(-inhibitor, SIGTERM);
  (void)wait_for(inhibitor);
  if (ended_by != 0) {
    ::signal(ended_by, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ended_by);
    ::raise(ended_by);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    return 128 + ended_by;
  }
  if (inhibitor_ended) {
    std::fprintf(stderr, "caffeinate: the inhibitor ended: the computer may sleep\n");
    return 1;
  }
  return 0;
}

}  // namespace velk_mac
