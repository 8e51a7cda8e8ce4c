#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/run_slot.h"
#include "platform/mac_scripts.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/spawn_lock.h"
#include "util/text.h"

extern char** environ;

namespace actions {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long the outputs may stay open after the program ended: a grandchild
// (something the program launched) can hold them open for as long as it lives.
constexpr milliseconds kReaderBound{200};
// Without a pidfd (kernels before 5.3) the end of the child is looked for in
// growing steps up to this one.
constexpr milliseconds kLongestStep{15};

// "No such file or directory (os error 2)".
std::string error_text(int err) { return velk::errno_text(err) + " (os error " + std::to_string(err) + ")"; }

using velk::Fd;

// 0, or the errno of pipe2. The read end does not block: the runner reads
// both outputs from one thread.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return errno;
  return 0;
}

// A descriptor that becomes readable when the child ends; empty where the
// kernel has none to give.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

// One output of the child, read as it comes.
struct Stream {
  Fd fd;
  std::string data;
  size_t keep = std::string::npos;  // what is read beyond this many bytes is dropped

  // Takes what the pipe holds now. At most `rounds` reads, since whoever
  // still holds the pipe may keep writing.
  void take(std::array<char, 65536>& buf, int rounds = 16) {
    for (int i = 0; fd && i < rounds; ++i) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        try {
          if (data.size() < keep) data.append(buf.data(), std::min(static_cast<size_t>(n), keep - data.size()));
        } catch (...) {
          fd.reset();  // out of memory: keep what was read
        }
        if (static_cast<size_t>(n) < buf.size()) return;  // nothing more for now
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        fd.reset();  // the end, or a read error: what was read stays
      }
    }
  }
};

// Waits, at most `timeout` (negative: no limit), until one of the open
// outputs or `wake` (may be -1) has something; reads what the outputs hold.
// Answers whether `wake` is readable.
bool wait_and_read(Stream (&streams)[2], int wake, int timeout_ms, std::array<char, 65536>& buf) {
  pollfd fds[3];
  nfds_t n = 0;
  int index[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    if (!streams[i].fd) continue;
    index[i] = static_cast<int>(n);
    fds[n++] = {streams[i].fd.get(), POLLIN, 0};
  }
  const int wake_at = wake >= 0 ? static_cast<int>(n) : -1;
  if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
  if (::poll(n ? fds : nullptr, n, timeout_ms) <= 0) return false;  // EINTR and time up alike: the caller looks again
  for (int i = 0; i < 2; ++i)
    if (index[i] >= 0 && fds[index[i]].revents != 0) streams[i].take(buf);
  return wake_at >= 0 && fds[wake_at].revents != 0;
}

// Milliseconds for poll until a moment, rounded up so that the moment has
// passed when it wakes.
int ms_until(steady_clock::time_point t) {
  const auto left = std::chrono::ceil<milliseconds>(t - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

}  // namespace

// Where the Mac's programs are missing, velk-mac stands in for them; it is
// started under the Mac path, whose base name picks the form. osascript only
// for the scripts velk-mac answers: any other still finds no osascript. The
// file searches of mdfind are velk-mdfind's. Both are the program's own
// (platform/own_files.h): when one cannot be used, nothing is started.
platform::Runnable executable_for(const std::string& program, const std::vector<std::string>& args) {
  static constexpr std::string_view kStandIns[] = {
      "/usr/bin/sips",      "/usr/sbin/screencapture", "/usr/bin/textutil",   "/usr/bin/afinfo",
      "/usr/bin/afconvert", "/usr/bin/open",           "/usr/bin/caffeinate", "/usr/bin/pmset",
  };
  bool mac = std::find(std::begin(kStandIns), std::end(kStandIns), program) != std::end(kStandIns);
  mac = mac || (program == "/usr/bin/osascript" &&
                (platform::mac_scripts::volume_script(args) || platform::mac_scripts::appearance_script(args)));
  if (mac) return platform::own_program("velk-mac");
  if (program == "/usr/bin/mdfind") return platform::own_program("velk-mdfind");
  return {program, velk::Fd()};
}

namespace {

// This process's environment with each "NAME=value" of `env` in place of
// what it holds under NAME; pointers into `env` and `environ`.
std::vector<char*> environment_with(const std::vector<std::string>& env) {
  std::vector<char*> all;
  for (const auto& e : env) all.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    const auto name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) { return mine.starts_with(name); }))
      all.push_back(*e);
  }
  all.push_back(nullptr);
  return all;
}

// Starts the program in a process group (or, with `own_session`, a session)
// of its own, standard input on /dev/null, the outputs on the given pipe ends
// (`out` -1: /dev/null) and no other descriptor open; `env` (may be null)
// changes its environment as `environment_with` says. 0, or the error number.
int spawn(const std::string& program, const std::vector<std::string>& args, int out, int err, bool own_session,
          pid_t& pid, const std::vector<std::string>* env = nullptr) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!e)
    e = out >= 0 ? posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO)
                 : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Signals this process ignores or blocks (SIGPIPE for one) would otherwise
  // stay ignored or blocked in the child.
  const short group = own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if (!e) e = posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) {
    // Not while a file that is about to be run is open for writing here.
    std::shared_lock no_runnable_writes(velk::spawn_lock());
    const auto envp = env ? environment_with(*env) : std::vector<char*>();
    const auto executable = executable_for(program, args);
    e = executable.path.empty()
            ? ENOENT
            : posix_spawn(&pid, executable.path.c_str(), &actions, &attr, argv.data(), env ? envp.data() : environ);
  }

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return e;
}

// How waiting for a child came out.
struct Waited {
  enum { ended, running, lost } how;
  int status = 0;  // ended: as waitpid gives it
  int error = 0;   // lost: the errno of waitpid
};

// Reads the outputs while waiting for the child to end, at most until
// `deadline`. The calling thread reads both outputs and learns of the child's
// end from one poll: the pidfd wakes it the moment the child ends, the pipes
// whenever there is output, so a short run costs no waiting step at all.
Waited wait_until(pid_t pid, const Fd& pidfd, Stream (&streams)[2], steady_clock::time_point deadline,
                  std::array<char, 65536>& buf) {
  milliseconds step{1};
  int status = 0;
  // The first look comes at once, so a child that is already gone costs no wait.
  for (bool look = true;;) {
    // Strictly later: a child still running right at the limit gets one more look.
    const bool late = steady_clock::now() > deadline;
    if (look || late) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return {Waited::ended, status};
      if (r < 0 && errno != EINTR) return {Waited::lost, 0, errno};
    }
    if (late) return {Waited::running};
    if (pidfd) {
      look = wait_and_read(streams, pidfd.get(), ms_until(deadline), buf);
    } else {
      const auto wake = std::min(steady_clock::now() + step, deadline);
      while (steady_clock::now() < wake) wait_and_read(streams, -1, ms_until(wake), buf);
      step = std::min(step * 2, kLongestStep);
      look = true;
    }
  }
}

// The child is gone; its outputs may still hold the last of what it wrote,
// or be held open by something it started.
void read_rest(Stream (&streams)[2], std::array<char, 65536>& buf) {
  const auto bound = steady_clock::now() + kReaderBound;
  while ((streams[0].fd || streams[1].fd) && steady_clock::now() < bound) {
    wait_and_read(streams, -1, ms_until(bound), buf);
  }
  for (auto& s : streams) s.take(buf, 64);
}

velk::Result<Ran> spawn_and_wait(const std::string& program, const std::vector<std::string>& args, milliseconds limit,
                                 const std::vector<std::string>* env, const Ended* ended) {
  const auto cannot_start = [&](const std::string& why) {
    return velk::Err{"could not start " + program + ": " + why};
  };
  if (!program.starts_with('/')) return cannot_start("not an absolute path");

  Stream streams[2];
  Fd out_write, err_write;
  if (int e = make_pipe(streams[0].fd, out_write)) return cannot_start(error_text(e));
  if (int e = make_pipe(streams[1].fd, err_write)) return cannot_start(error_text(e));

  pid_t pid = -1;
  const int spawned = spawn(program, args, out_write.get(), err_write.get(), false, pid, env);
  // Only the child may hold the write ends now, so the outputs end when it
  // (and whatever inherited them) is gone.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return cannot_start(error_text(spawned));

  const auto deadline = steady_clock::now() + limit;
  Fd pidfd = open_pidfd(pid);
  std::array<char, 65536> buf;
  const Waited waited = wait_until(pid, pidfd, streams, deadline, buf);
  // Lost: the child is no longer ours to wait for, so its number may already
  // belong to someone else and nothing is killed.
  if (waited.how == Waited::lost) return velk::Err{program + " failed: " + error_text(waited.error)};
  if (waited.how == Waited::running) {
    // Not reaped yet, so the group number is still the child's.
    ::kill(-pid, SIGKILL);
    if (ended && *ended) {
      // Dead, and still not reaped while the caller looks at what it left.
      siginfo_t info{};
      int dead = -1;
      while ((dead = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
      }
      try {
        if (dead == 0) (*ended)(pid);
      } catch (...) {
        // Out of memory: what it left stays, and the child is still reaped.
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return velk::Err{program + " did not finish within " + short_duration(limit)};
  }
  read_rest(streams, buf);
  return Ran{velk::text::utf8_lossy(streams[0].data), velk::text::utf8_lossy(streams[1].data),
             WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0};
}

// Stands by a launched program for as long as it or what it started holds
// its standard error open: reads that to the end, so the program never
// blocks on a full pipe (or dies writing to a closed one), and waits for the
// program (`pid` -1: already waited for), so it leaves no zombie.
void stand_by(pid_t pid, Fd pidfd, Stream err) noexcept {
  std::array<char, 65536> buf;
  err.data.clear();
  err.keep = 0;
  while (pid > 0 || err.fd) {
    if (pid > 0 && !pidfd && !err.fd) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (err.fd) fds[n++] = {err.fd.get(), POLLIN, 0};
    if (pid > 0 && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd the end of the program is looked for now and then.
    const int timeout = pid > 0 && !pidfd ? 100 : -1;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      // Nothing to wait on: looking again at once would spin.
      std::this_thread::sleep_for(kLongestStep);
    }
    if (err.fd) err.take(buf);
    if (pid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        pid = -1;
        pidfd.reset();
      }
    }
  }
}

// Hands what is left of a launched program to a thread of its own.
void leave_running(pid_t pid, Fd pidfd, Stream err) {
  if (pid <= 0 && !err.fd) return;
  try {
    std::thread(stand_by, pid, std::move(pidfd), std::move(err)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program runs on unwatched, and may stay a
    // zombie; closing its standard error here is the lesser harm.
  }
}

velk::Result<Ran> spawn_and_settle(const std::string& program, const std::vector<std::string>& args,
                                   milliseconds settle) {
  const auto cannot_start = [&](const std::string& why) {
    return velk::Err{"could not start " + program + ": " + why};
  };
  if (!program.starts_with('/')) return cannot_start("not an absolute path");

  Stream streams[2];  // standard output goes to /dev/null: streams[0] stays closed
  streams[1].keep = 65536;
  Fd err_write;
  if (int e = make_pipe(streams[1].fd, err_write)) return cannot_start(error_text(e));

  pid_t pid = -1;
  const int spawned = spawn(program, args, -1, err_write.get(), true, pid);
  err_write.reset();
  if (spawned != 0) return cannot_start(error_text(spawned));

  Fd pidfd = open_pidfd(pid);
  std::array<char, 65536> buf;
  const Waited waited = wait_until(pid, pidfd, streams, steady_clock::now() + settle, buf);
  switch (waited.how) {
    case Waited::lost:
      leave_running(-1, Fd(), std::move(streams[1]));
      return velk::Err{program + " failed: " + error_text(waited.error)};
    case Waited::running: {
      std::string err = velk::text::utf8_lossy(streams[1].data);
      leave_running(pid, std::move(pidfd), std::move(streams[1]));
      return Ran{"", std::move(err), true};
    }
    case Waited::ended: break;
  }
  const bool ok = WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0;
  // What it started may hold its standard error on: only a failure's reason
  // is worth waiting a moment for.
  if (!ok) read_rest(streams, buf);
  std::string err = velk::text::utf8_lossy(streams[1].data);
  leave_running(-1, Fd(), std::move(streams[1]));
  return Ran{"", std::move(err), ok};
}

}  // namespace

RunnerSlot& runner_slot() {
  static auto* slot = new RunnerSlot;
  return *slot;
}

namespace {

velk::Result<Ran> run_with(const std::string& program, const std::vector<std::string>& args, milliseconds limit,
                           const std::vector<std::string>* env, const Ended* ended = nullptr) {
  std::shared_ptr<const Runner> runner;
  {
    auto& slot = runner_slot();
    std::lock_guard lock(slot.mu);
    runner = slot.current;
  }
  if (runner) return (*runner)(program, args, limit);
  return spawn_and_wait(program, args, limit, env, ended);
}

}  // namespace

velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, milliseconds limit) {
  return run_with(program, args, limit, nullptr);
}

velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, milliseconds limit,
                      const std::vector<std::string>& env) {
  return run_with(program, args, limit, &env);
}

velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, milliseconds limit,
                      const std::vector<std::string>& env, const Ended& ended) {
  return run_with(program, args, limit, &env, &ended);
}

velk::Result<void> launch(const std::string& program, const std::vector<std::string>& args, milliseconds settle) {
  std::shared_ptr<const Launcher> launcher;
  {
    auto& slot = runner_slot();
    std::lock_guard lock(slot.mu);
    launcher = slot.launcher;
  }
  auto launched = launcher ? (*launcher)(program, args, settle) : spawn_and_settle(program, args, settle);
  if (!launched) return velk::Err{launched.error()};
  if (!launched.value().ok) {
    std::string why = std::move(launched.value().err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return velk::Err{program + " failed: " + (why.empty() ? "no reason given" : why)};
  }
  return {};
}

std::string short_duration(milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(ms % 1000 + 1000).substr(1);  // three digits
  while (fraction.ends_with('0')) fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

}  // namespace actions
