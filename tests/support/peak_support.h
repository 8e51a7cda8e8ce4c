#pragma once
// The peak memory of work done in a child process, as wait4 gives it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace peak_support {

// Under AddressSanitizer a process's resident size holds the shadow memory
// and the quarantine of freed blocks as well as the program's own, so a
// bound on it says nothing there: peaks are held to their bounds only in a
// build without it. What the work answers is checked in every build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_PEAK_UNMEASURED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELK_PEAK_UNMEASURED 1
#endif
#ifdef VELK_PEAK_UNMEASURED
inline constexpr bool kBoundsHeld = false;
#else
inline constexpr bool kBoundsHeld = true;
#endif

inline constexpr long kMiB = 1024;  // in the kB that ru_maxrss counts

struct Ended {
  std::string answer;  // what the work returned; empty when the child died
  bool exited = false;
  long peak_kb = 0;   // the largest resident size the child had
  long start_kb = 0;  // its resident size as the work began
};

// This process's resident size, in kB.
inline long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs `work` (returning a string) in a child forked from this process and
// waits for it. The child starts with this process's resident pages, so its
// peak counts them too; `start_kb` says how many there were.
template <class Work>
Ended in_child(Work&& work) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string start = std::to_string(resident_kb()) + "\n";
    const std::string answer = start + std::forward<Work>(work)();
    size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Ended ended;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ended.answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (const size_t line = ended.answer.find('\n'); line != std::string::npos) {
    ended.start_kb = std::atol(ended.answer.c_str());
    ended.answer.erase(0, line + 1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ended.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ended.peak_kb = usage.ru_maxrss;
  return ended;
}

}  // namespace peak_support
