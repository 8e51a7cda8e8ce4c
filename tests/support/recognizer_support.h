#pragma once
// What one recognition costs, measured in a child forked for it: the
// recogniser's own peak (its ru_maxrss, as waiting for it gave it), how far
// the calling process grew past where it began, and the processor time of
// the whole call, the recogniser's apart.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace recognizer_support {

struct Measured {
  std::string answer;  // what the call returned; empty when the child died
  long recogniser_peak_kb = 0;
  long caller_start_kb = 0;  // the calling process's resident size as the call began
  long caller_growth_kb = 0;
  double processor_s = 0;   // the caller's and the recogniser's
  double recogniser_s = 0;  // the recogniser's alone
};

namespace detail {

inline long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

inline double seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace detail

// Runs `call` (returning a string) in a child forked from this process. Its
// peak is taken back to what it holds as the call begins (clear_refs), so
// that its growth is the call's alone. The recogniser, started from the
// child, counts the child's pages at that moment in its own peak too (a
// program started with posix_spawn takes its parent's peak through exec).
template <class Call>
Measured measured(Call&& call) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long start = detail::status_kb("VmRSS");
    rusage self0{}, children0{}, self1{}, children1{};
    ::getrusage(RUSAGE_SELF, &self0);
    ::getrusage(RUSAGE_CHILDREN, &children0);
    const std::string answer = std::forward<Call>(call)();
    ::getrusage(RUSAGE_SELF, &self1);
    ::getrusage(RUSAGE_CHILDREN, &children1);
    const long grown = detail::status_kb("VmHWM") - start;
    const double own = detail::seconds(self1) - detail::seconds(self0);
    const double theirs = detail::seconds(children1) - detail::seconds(children0);
    std::ostringstream out;
    out << children1.ru_maxrss << ' ' << start << ' ' << grown << ' ' << own + theirs << ' ' << theirs << '\n'
        << answer;
    const std::string said = out.str();
    for (size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(fds[1], said.data() + done, said.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Measured m;
  const size_t line = said.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos) return m;
  std::istringstream figures(said.substr(0, line));
  figures >> m.recogniser_peak_kb >> m.caller_start_kb >> m.caller_growth_kb >> m.processor_s >> m.recogniser_s;
  m.answer = said.substr(line + 1);
  return m;
}

}  // namespace recognizer_support
