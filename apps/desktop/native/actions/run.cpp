#include "actions/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "util/errors.h"
#include "util/fd.h"
#include "util/text.h"

extern char** environ;

namespace actions {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kCheckEvery{15};
// How long the outputs may stay open after the program ended: a grandchild
// (something the program launched) can hold them open for as long as it lives.
constexpr milliseconds kReaderBound{200};

// "No such file or directory (os error 2)".
std::string error_text(int err) { return velk::errno_text(err) + " (os error " + std::to_string(err) + ")"; }

using velk::Fd;

// 0, or the errno of pipe2.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return 0;
}

// Reads two pipes to their ends, each on a thread of its own. The readers
// also watch a stop pipe, so that they can be told to give up; every reader
// is joined before the object goes away.
class Capture {
 public:
  // Throws std::system_error when the stop pipe or a thread cannot be made.
  Capture(Fd out, Fd err) {
    if (int e = make_pipe(stop_read_, stop_write_)) throw std::system_error(e, std::generic_category());
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
    try {
      for (auto& s : streams_) s.thread = std::thread([this, &s] { read_all(s); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Lets the readers reach the ends of their pipes for at most `bound`, then
  // stops them; what they read so far is kept.
  void finish(milliseconds bound) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, bound, [this] { return ended_ == std::size(streams_); });
    }
    stop();
  }

  const std::string& out() const { return streams_[0].data; }
  const std::string& err() const { return streams_[1].data; }

 private:
  struct Stream {
    Fd fd;
    std::string data;
    std::thread thread;
  };

  void read_all(Stream& s) {
    try {
      std::array<char, 65536> buf;
      pollfd fds[2] = {{s.fd.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) {  // told to stop: keep what is already there
          drain(s, buf);
          break;
        }
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
        if (n > 0) {
          s.data.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          break;
        }
      }
    } catch (...) {
      // Out of memory: keep what was read.
    }
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  // Takes what the pipe holds right now, without waiting for more. Bounded,
  // since whoever still holds the pipe may keep writing.
  static void drain(Stream& s, std::array<char, 65536>& buf) {
    for (int round = 0; round < 64; ++round) {
      pollfd p{s.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
      const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
      if (n <= 0) return;
      s.data.append(buf.data(), static_cast<size_t>(n));
    }
  }

  // Closing the stop pipe's write end wakes every reader.
  void stop() {
    stop_write_.reset();
    for (auto& s : streams_)
      if (s.thread.joinable()) s.thread.join();
  }

  Fd stop_read_, stop_write_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ended_ = 0;
  Stream streams_[2];
};

// Starts the program in a process group of its own, standard input on
// /dev/null, the outputs on the given pipe ends and no other descriptor open.
// 0, or the error number.
int spawn(const std::string& program, const std::vector<std::string>& args, int out, int err, pid_t& pid) {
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
  if (!e) e = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (!e) e = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Signals this process ignores or blocks (SIGPIPE for one) would otherwise
  // stay ignored or blocked in the child.
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return e;
}

velk::Result<Ran> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                 milliseconds limit) {
  const auto cannot_start = [&](const std::string& why) { return velk::Err{"could not start " + program + ": " + why}; };
  if (!program.starts_with('/')) return cannot_start("not an absolute path");

  Fd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write)) return cannot_start(error_text(e));
  if (int e = make_pipe(err_read, err_write)) return cannot_start(error_text(e));

  std::optional<Capture> capture;
  try {
    capture.emplace(std::move(out_read), std::move(err_read));
  } catch (const std::system_error& e) {
    return cannot_start(error_text(e.code().value()));
  }

  pid_t pid = -1;
  const int spawned = spawn(program, args, out_write.get(), err_write.get(), pid);
  // Only the child may hold the write ends now, so the readers see the ends
  // of the outputs when it (and whatever inherited them) is gone.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    capture->finish(kReaderBound);
    return cannot_start(error_text(spawned));
  }

  const auto deadline = steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      // The child is no longer ours to wait for, so its number may already
      // belong to someone else: nothing is killed here.
      const int e = errno;
      capture->finish(kReaderBound);
      return velk::Err{program + " failed: " + error_text(e)};
    }
    const auto now = steady_clock::now();
    // Strictly later: a child still running right at the limit gets one more look.
    if (now > deadline) {
      // Not reaped yet, so the group number is still the child's.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      capture->finish(kReaderBound);
      return velk::Err{program + " did not finish within " + short_duration(limit)};
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(kCheckEvery, deadline - now + milliseconds(1)));
  }

  capture->finish(kReaderBound);
  return Ran{velk::text::utf8_lossy(capture->out()), velk::text::utf8_lossy(capture->err()),
             WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

struct RunnerSlot {
  std::mutex mu;
  std::shared_ptr<const Runner> current;  // empty: the real runner
};

// Never destroyed: threads still running at exit may start programs.
RunnerSlot& runner_slot() {
  static auto* slot = new RunnerSlot;
  return *slot;
}

}  // namespace

velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args, milliseconds limit) {
  std::shared_ptr<const Runner> runner;
  {
    auto& slot = runner_slot();
    std::lock_guard lock(slot.mu);
    runner = slot.current;
  }
  if (runner) return (*runner)(program, args, limit);
  return spawn_and_wait(program, args, limit);
}

std::string short_duration(milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(ms % 1000 + 1000).substr(1);  // three digits
  while (fraction.ends_with('0')) fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

void Recorder::answer(const std::string& program, velk::Result<Ran> result) {
  std::lock_guard lock(mu_);
  answers_[program].push_back(std::move(result));
}

std::vector<Call> Recorder::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> Recorder::calls_to(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.program == program) out.push_back(c);
  return out;
}

velk::Result<Ran> Recorder::operator()(const std::string& program, const std::vector<std::string>& args,
                                       milliseconds limit) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{program, args, limit});
  auto it = answers_.find(program);
  if (it == answers_.end() || it->second.empty())
    return velk::Err{"could not start " + program + ": no answer recorded"};
  velk::Result<Ran> answer = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

ScopedRunner::ScopedRunner(Runner runner) {
  auto next = std::make_shared<const Runner>(std::move(runner));
  auto& slot = runner_slot();
  std::lock_guard lock(slot.mu);
  previous_ = std::exchange(slot.current, std::move(next));
}

ScopedRunner::ScopedRunner(Recorder& recorder)
    : ScopedRunner(Runner([&recorder](const std::string& program, const std::vector<std::string>& args,
                                      milliseconds limit) { return recorder(program, args, limit); })) {}

ScopedRunner::~ScopedRunner() {
  auto& slot = runner_slot();
  std::lock_guard lock(slot.mu);
  slot.current = std::move(previous_);
}

}  // namespace actions
