// Text recognition as the program runs it: velk-recognize, one of the
// program's own files (platform/own_files.h), decodes and reads each picture
// in a process of its own, fenced and under a memory limit, and is ended once
// its processor time passes the budget. This process opens the picture,
// decodes nothing, and takes the answer only whole.
#include "platform/text_recognition.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/recognition_answer.h"
#include "platform/own_files.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/spawn_lock.h"
#include "util/text.h"

extern char** environ;

namespace platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace answer = recognition_answer;

const char* const kUnreadable = "The file could not be opened.";
const char* const kNotAPicture = "The file is not a picture that can be read.";
const char* const kTooLarge = "The picture is too large to read.";
const char* const kNoEngine = "Text recognition is not available.";
const char* const kTooLong = "Reading the picture's text took too long.";
const char* const kFailed = "The picture could not be read.";

// As the recogniser's own cap: a larger file is refused without starting it.
constexpr off_t kLargestFile = 256LL << 20;
// How often the recogniser's processor time is looked at where it cannot be
// read (the kernel's limit ends it all the same, a little past the budget).
constexpr milliseconds kBlindStep{100};

// What glibc's malloc is told in the recogniser: to ask for transparent huge
// pages, and to keep 16 MiB of room above each growth of its heap and up to
// 256 MiB free at its top. Most of a recognition's processor time beside
// Tesseract's own is the kernel filling fresh pages: this takes a small
// picture's from 0.18 s to 0.11 s and the screenshot of bench_ocr from 1.02
// to 0.88 times the tesseract command's, and the largest pictures still
// within some 520 MiB of address space.
constexpr std::string_view kMallocTunables =
    "glibc.malloc.hugetlb=1:glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=16777216";

// The recogniser's environment: this process's, the malloc tunables first,
// so that any of the person's own come after them and win.
std::vector<std::string> recogniser_environment() {
  std::vector<std::string> env;
  std::string tunables = "GLIBC_TUNABLES=" + std::string(kMallocTunables);
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("GLIBC_TUNABLES="))
      tunables.append(":").append(kv.substr(kv.find('=') + 1));
    else
      env.emplace_back(kv);
  }
  env.push_back(std::move(tunables));
  return env;
}

// A descriptor at 3 or above, so that placing the recogniser's standard
// descriptors cannot overwrite it; -1 on failure.
int above_standard(velk::Fd& fd) {
  if (fd.get() > STDERR_FILENO) return fd.get();
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  fd.reset(moved);
  return moved;
}

// The recogniser, started: ended and waited for when it is let go.
class Recogniser {
 public:
  Recogniser() = default;
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;
  ~Recogniser() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      wait(0);
    }
  }

  // Starts velk-recognize on `picture`, its answer to `answer_end`. 0, or an
  // error number.
  int start(const Runnable& program, int picture, int answer_end, milliseconds budget) {
    const std::string budget_ms = std::to_string(budget.count()), parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>("velk-recognize"), const_cast<char*>(budget_ms.c_str()),
                    const_cast<char*>(parent.c_str()), nullptr};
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
    int e = posix_spawn_file_actions_adddup2(&actions, picture, STDIN_FILENO);
    if (!e) e = posix_spawn_file_actions_adddup2(&actions, answer_end, STDOUT_FILENO);
    if (!e) e = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Its own process group, no signal blocked or ignored.
    if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
    if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
    if (!e) {
      std::vector<std::string> env = recogniser_environment();
      std::vector<char*> envp;
      for (auto& kv : env) envp.push_back(kv.data());
      envp.push_back(nullptr);
      // Not while a file that is about to be run is open for writing here.
      std::shared_lock no_runnable_writes(velk::spawn_lock());
      e = posix_spawn(&pid_, program.path.c_str(), &actions, &attr, argv, envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
      pid_ = -1;
      return e;
    }
#ifdef SYS_pidfd_open
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
    stat_.reset(::open(("/proc/" + std::to_string(pid_) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    return 0;
  }

  // Its processor time so far, as waiting for it will report it: its user
  // and system time, which leave out what a virtual machine's host took
  // (its scheduler clock counts that too, and would end it short of its
  // budget as wait4 tells it); nothing where it cannot be read.
  std::optional<milliseconds> processor_time() const {
    char buf[1024];
    const ssize_t n = stat_ ? ::pread(stat_.get(), buf, sizeof buf - 1, 0) : -1;
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // After the name, which may hold anything: the state, ten numbers, then
    // the user and the system time in clock ticks.
    const char* after_name = std::strrchr(buf, ')');
    unsigned long long user = 0, system = 0;
    if (!after_name ||
        std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
      return std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks));
  }

  // Waits for its end (`flags` 0), or looks whether it has ended (WNOHANG).
  bool wait(int flags) {
    int status = 0;
    rusage usage{};
    for (;;) {
      const pid_t r = ::wait4(pid_, &status, flags, &usage);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      // Not ours to wait for (SIGCHLD ignored): as good as ended.
      ended_ = true;
      status_ = -1;
      return true;
    }
    ended_ = true;
    status_ = status;
    const auto spent = [](const timeval& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    processor_ = spent(usage.ru_utime) + spent(usage.ru_stime);
    return true;
  }

  void kill() { ::kill(pid_, SIGKILL); }

  int pidfd() const { return pidfd_.get(); }
  bool ended() const { return ended_; }
  int status() const { return status_; }
  // Its processor time as wait4 gave it at its end.
  nanoseconds processor() const { return processor_; }

 private:
  pid_t pid_ = -1;
  velk::Fd pidfd_;
  velk::Fd stat_;
  bool ended_ = false;
  int status_ = -1;
  nanoseconds processor_{0};
};

// Reads what the pipe holds now into `into`, at most one byte past the most an
// answer may be. False at the pipe's end or past that most.
bool take(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, std::min(static_cast<size_t>(n), answer::kMostBytes + 1 - into.size()));
      if (into.size() > answer::kMostBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Runs the recogniser until it ends, reading its answer, and ends it once its
// processor time passes `budget` or its answer is longer than any can be.
// Answers what it wrote, `more` set when that was too long.
std::string run(Recogniser& child, velk::Fd answer_read, milliseconds budget, bool& more) {
  // Room for the most an answer may be, taken up only as it is written:
  // growing by doubling would hold two copies at once.
  std::string said;
  said.reserve(answer::kMostBytes + 1);
  more = false;
  while (!child.ended()) {
    const auto used = child.processor_time();
    if (used && *used >= budget) {
      child.kill();
      break;
    }
    // Its processor time cannot pass the budget before this much time has.
    const auto step = used ? budget - *used : kBlindStep;
    pollfd fds[2];
    nfds_t n = 0;
    if (answer_read) fds[n++] = {answer_read.get(), POLLIN, 0};
    if (child.pidfd() >= 0) fds[n++] = {child.pidfd(), POLLIN, 0};
    const int timeout = static_cast<int>(std::clamp<int64_t>(step.count(), 1, 60'000));
    if (::poll(n ? fds : nullptr, n, answer_read || child.pidfd() >= 0 ? timeout : std::min<int>(timeout, 100)) < 0 &&
        errno != EINTR)
      break;
    if (answer_read && !take(answer_read.get(), said)) {
      if (said.size() > answer::kMostBytes) {
        more = true;
        child.kill();
        break;
      }
      answer_read.reset();  // its end: the recogniser is ending
    }
    child.wait(WNOHANG);
  }
  if (!child.ended()) child.wait(0);
  // Ended: what is left in the pipe is all it wrote.
  if (answer_read && !more && !take(answer_read.get(), said) && said.size() > answer::kMostBytes) more = true;
  return said;
}

std::string seconds(nanoseconds t) { return fmt::format("{:.2f} s", std::chrono::duration<double>(t).count()); }

}  // namespace

velk::Result<std::vector<RecognizedLine>> recognize_text(const std::string& path, milliseconds processor_budget) {
  // A regular file open for reading: a FIFO, a device or a folder is never
  // waited on.
  velk::Fd picture(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!picture || ::fstat(picture.get(), &st) != 0 || !S_ISREG(st.st_mode)) return velk::Err{kUnreadable};
  if (st.st_size > kLargestFile) return velk::Err{kTooLarge};
  if (st.st_size == 0) return velk::Err{kNotAPicture};

  const Runnable program = own_program("velk-recognize");
  if (program.path.empty()) return velk::Err{kNoEngine};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    velk::log("ocr", "no pipe for velk-recognize: {}", velk::errno_text(errno));
    return velk::Err{kFailed};
  }
  velk::Fd answer_read(ends[0]), answer_write(ends[1]);
  if (above_standard(picture) < 0 || above_standard(answer_write) < 0 ||
      ::fcntl(answer_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    velk::log("ocr", "velk-recognize cannot be handed the picture: {}", velk::errno_text(errno));
    return velk::Err{kFailed};
  }

  Recogniser child;
  if (const int e = child.start(program, picture.get(), answer_write.get(), processor_budget)) {
    velk::log("ocr", "velk-recognize could not be started: {}", velk::errno_text(e));
    return velk::Err{kFailed};
  }
  // Only the recogniser holds the write end now: the answer ends with it.
  answer_write.reset();
  picture.reset();
  bool more = false;
  std::string said = run(child, std::move(answer_read), processor_budget, more);

  const int status = child.status();
  const bool well = !more && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto taken = well ? answer::read(said) : std::nullopt;
  said = std::string();
  if (!taken) {
    // However it ended, a recogniser that used its budget was ended for it.
    if (child.processor() >= processor_budget) return velk::Err{kTooLong};
    if (more)
      velk::log("ocr", "velk-recognize answered more than {} bytes", answer::kMostBytes);
    else if (status != -1 && WIFSIGNALED(status))
      velk::log("ocr", "velk-recognize ended with signal {} after {} of processor time", WTERMSIG(status),
                seconds(child.processor()));
    else if (!well)
      velk::log("ocr", "velk-recognize ended with status {}",
                status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else
      velk::log("ocr", "velk-recognize gave an answer that could not be read");
    return velk::Err{kFailed};
  }
  switch (taken->refusal) {
    case answer::Refusal::no_picture: return velk::Err{kNotAPicture};
    case answer::Refusal::too_large: return velk::Err{kTooLarge};
    case answer::Refusal::no_engine: return velk::Err{kNoEngine};
    case answer::Refusal::none: break;
  }
  const double w = taken->width, h = taken->height;
  std::vector<RecognizedLine> lines;
  lines.reserve(taken->pieces.size());
  for (auto& p : taken->pieces) {
    const double box_h = p.bottom - p.top;
    lines.push_back({velk::text::utf8_lossy(p.text), p.left / w, 1.0 - (p.top + box_h) / h, box_h / h});
    p.text = std::string();
  }
  return lines;
}

}  // namespace platform
