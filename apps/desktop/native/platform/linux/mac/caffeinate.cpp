// caffeinate [-d] [-i] [-m] [-s] [-u] [-t SECONDS] [-w PID]: holds an idle and
// sleep inhibitor (systemd-inhibit, in a process group of its own) until
// SIGTERM, SIGINT or SIGHUP, until SECONDS have passed, or until PID ends;
// the inhibitor's group ends with it. Ended by a signal, it dies of that
// signal once the inhibitor is gone.
//
// The command the inhibitor runs is this program again, as "caffeinate --hold"
// with the same -w and, for -t, "--until" the keeper's own deadline: it ends
// by itself at that deadline, when PID ends, and when its keeper is gone,
// however it went (SIGKILL, the out-of-memory killer), so no inhibitor
// outlives its keeper. The deadline is the keeper's, not one counted again
// from the hold's start, so a keeper that cannot act (stopped) is not
// outlived by the time the inhibitor took to start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/mac/mac.h"

namespace velk_mac {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::optional<long long> seconds;
  std::optional<long long> watched;
  // --hold's "--until": the keeper's deadline as nanoseconds on the steady
  // clock (CLOCK_MONOTONIC, which every process of a boot shares).
  std::optional<long long> until;
};

std::optional<long long> number(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A moment on the steady clock in nanoseconds: digits only, within 64 bits.
std::optional<long long> moment(std::string_view s) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || s.front() < '0' || s.front() > '9' || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return n;
}

// The options from argv[first] on; nothing (after saying why) when they are
// not caffeinate's. "--until" only where `hold`.
std::optional<Options> parse(int argc, char** argv, int first, bool hold) {
  Options o;
  for (int i = first; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-d" || a == "-i" || a == "-m" || a == "-s" || a == "-u") continue;
    if (hold && a == "--until" && i + 1 < argc) {
      o.until = moment(argv[++i]);
      if (!o.until) {
        std::fprintf(stderr, "caffeinate: invalid value %s for --until\n", argv[i]);
        return std::nullopt;
      }
      continue;
    }
    if ((a == "-t" || a == "-w") && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || (a == "-w" && (*n <= 0 || *n > 0x3fffffff))) {
        std::fprintf(stderr, "caffeinate: invalid value %s for %s\n", argv[i], argv[i - 1]);
        return std::nullopt;
      }
      (a == "-t" ? o.seconds : o.watched) = *n;
      continue;
    }
    std::fprintf(stderr, "usage: caffeinate [-dimsu] [-t timeout] [-w pid]\n");
    return std::nullopt;
  }
  return o;
}

// The clock counts nanoseconds in 64 bits, which end some 292 years on: a
// longer limit is held as 100 years. The earlier of -t from now and --until.
std::optional<Clock::time_point> deadline_of(const Options& o) {
  std::optional<Clock::time_point> deadline;
  if (o.until) deadline = Clock::time_point(std::chrono::nanoseconds(*o.until));
  if (o.seconds) {
    constexpr long long kLongest = 100LL * 366 * 24 * 3600;
    const auto counted = Clock::now() + std::chrono::seconds(std::min(*o.seconds, kLongest));
    deadline = deadline ? std::min(*deadline, counted) : counted;
  }
  return deadline;
}

// Milliseconds to the deadline for poll: -1 without one, 0 once it has passed.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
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

// Whether the watched process has ended, by its pidfd when there is one.
bool watched_ended(const Options& o, int watch_fd) {
  if (!o.watched) return false;
  if (watch_fd < 0) return gone(static_cast<pid_t>(*o.watched));
  pollfd p{watch_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The inhibited command. Its standard input is a pipe that only its keeper
// holds open for writing, and never writes to: when that end closes, however
// the keeper ended, the read end reports it.
int hold(const Options& o) {
  const auto deadline = deadline_of(o);
  int watch_fd = -1;
  if (o.watched) {
    watch_fd = open_pidfd(static_cast<pid_t>(*o.watched));
    if (watch_fd < 0 && errno == ESRCH) return 0;
  }
  for (;;) {
    int wait_ms = poll_wait(deadline);
    if (deadline && wait_ms == 0) return 0;
    // Without a pidfd, a look every 200 ms.
    if (o.watched && watch_fd < 0) wait_ms = wait_ms < 0 ? 200 : std::min(wait_ms, 200);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return 1;
    if (fds[0].revents != 0) {
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;  // the keeper is gone
    }
    if (watched_ended(o, watch_fd)) return 0;
  }
}

}  // namespace

int caffeinate(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--hold") {
    const auto o = parse(argc, argv, 2, true);
    return o ? hold(*o) : 1;
  }
  // Before anything starts: a signal from now on is read, not obeyed, so the
  // inhibitor never outlives this process's end by a signal.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);

  const auto o = parse(argc, argv, 1, false);
  if (!o) return 1;
  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  const auto self = own_path();
  if (!self) return 1;
  int keeper[2] = {-1, -1};
  if (signals < 0 || ::pipe2(keeper, O_CLOEXEC) != 0) {
    std::perror("caffeinate");
    return 1;
  }
  // Gone before it is watched: nothing to wait for.
  int watch_fd = -1;
  if (o->watched) {
    watch_fd = open_pidfd(static_cast<pid_t>(*o->watched));
    if (watch_fd < 0 && errno == ESRCH) return 0;
  }

  const auto deadline = deadline_of(*o);
  std::vector<std::string> args = {
      "--what=idle:sleep", "--who=VelkOS", "--why=Keeping the computer awake", "--mode=block", *self,
      "caffeinate",        "--hold"};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    args.insert(args.end(), {"--until", std::to_string(ns)});
  }
  if (o->watched) args.insert(args.end(), {"-w", std::to_string(*o->watched)});
  pid_t inhibitor = 0;
  const int started = start_tool("systemd-inhibit", args, -1, true, inhibitor, keeper[0]);
  // The write end stays open, unwritten, until the inhibitor is to end.
  ::close(keeper[0]);
  if (started != 0) return 1;
  const int inhibitor_fd = open_pidfd(inhibitor);

  int ended_by = 0;
  bool inhibitor_ended = false;
  for (;;) {
    int wait_ms = poll_wait(deadline);
    if (deadline && wait_ms == 0) break;
    // Without a pidfd, a look every 200 ms.
    if ((o->watched && watch_fd < 0) || inhibitor_fd < 0) wait_ms = wait_ms < 0 ? 200 : std::min(wait_ms, 200);
    pollfd fds[3] = {{signals, POLLIN, 0}, {inhibitor_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    const int n = ::poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ended_by = static_cast<int>(info.ssi_signo);
        break;
      }
    }
    if (watched_ended(*o, watch_fd)) break;
    if ((inhibitor_fd >= 0 && (fds[1].revents & POLLIN)) || inhibitor_fd < 0) {
      // Not reaped yet: while it is a zombie its group's id stays its own.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(inhibitor), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == inhibitor) {
        // The inhibitor also ends at the time limit and with the watched
        // process: then it ended as it should.
        inhibitor_ended = !(deadline && poll_wait(deadline) == 0) && !watched_ended(*o, watch_fd);
        break;
      }
    }
  }

  // Closing the keeper's end ends the hold even where the signal misses it
  // (a shell that runs it takes a signal between its fork and its exec).
  ::close(keeper[1]);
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
