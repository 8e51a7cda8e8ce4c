// velk_peak_runner REPORT PROGRAM ARG0 [ARG...]: runs PROGRAM (an absolute
// path) with ARG0 as its name and the arguments after, waits for it, writes
// its peak resident size in kB (its children's counted too) over the file
// REPORT, which must be there, and ends as it ended. A library to preload into
// the program is named by VELK_PEAK_PRELOAD, not LD_PRELOAD, so that it is
// not loaded here too; the rest of the environment is passed on as it is.
//
// A process started from a large one counts that one's pages in its own
// peak: a child made by vfork (as posix_spawn does) takes its parent's peak
// with it through exec, a forked one what its parent held as it forked. A
// test process that has held a large picture would then see every program it
// starts after as large as that. Started from this small program, a program's
// peak is its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: velk_peak_runner REPORT /PROGRAM ARG0 [ARG...]\n");
    return 125;
  }
  const int report = ::open(argv[1], O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (report < 0) return 125;
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    if (const char* preload = std::getenv("VELK_PEAK_PRELOAD")) {
      if (::setenv("LD_PRELOAD", preload, 1) != 0 || ::unsetenv("VELK_PEAK_PRELOAD") != 0) ::_exit(127);
    }
    ::execv(argv[2], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 125;
  }
  const std::string line = std::to_string(usage.ru_maxrss) + "\n";
  if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 125;
  ::close(report);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
