// The outside programs velk-mac hands its forms to, started by absolute path
// with their arguments as they are.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/mac/mac.h"

// Starts programs with posix_spawn and collects their exit codes. start_tool returns as soon as
// the child runs, so its caller has to pass the pid to wait_for, or the child stays a zombie.
// run_tool does both, with a pipe in between when the caller wants the output. start_tool gives 0
// or an errno value, while the other two give the child's exit code or -1.
extern char** environ;

namespace velk_mac {

std::string tool(std::string_view name) {
  // Tests put stub programs in a folder of their own; the program never sets this.
  const char* dir = std::getenv("VELK_MAC_TOOL_DIR");
  std::string path = dir && *dir ? dir : "/usr/bin";
  path += '/';
  path += name;
  return path;
}

// A negative `in` gives the child /dev/null as input; a negative `out` leaves it this process's
// own standard output. `pid` is meaningful only when 0 is returned.
int start_tool(std::string_view name, const std::vector<std::string>& args, int out, bool own_group, pid_t& pid,
               int in) {
  const std::string program = tool(name);
  std::vector<char*> argv;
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
  int e = in >= 0 ? posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO)
                  : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!e && out >= 0) e = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (!e) e = posix_spawnattr_setflags(&attr, flags);
  // Group 0 means a new group numbered after the child's pid; it counts only if
  // POSIX_SPAWN_SETPGROUP is set.
  if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals would otherwise carry over into the child.
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e) std::fprintf(stderr, "could not start %s: %s\n", program.c_str(), std::strerror(e));
  return e;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_tool(std::string_view name, const std::vector<std::string>& args, std::string* out) {
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = 0;
  const int e = start_tool(name, args, out ? fds[1] : -1, false, pid);
  // The child holds its own copy; with this one open, the read below would never see the end of
  // the output.
  if (out) ::close(fds[1]);
  if (e) {
    if (out) ::close(fds[0]);
    return -1;
  }
  if (out) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        // Past the limit the output is still read but dropped, so the child never blocks on a full
        // pipe. The size is tested before appending, so up to 65535 + 4096 bytes can be kept.
        if (out->size() < 65536) out->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fds[0]);
  }
  return wait_for(pid);
}

}  // namespace velk_mac
