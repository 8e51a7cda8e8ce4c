// screencapture [-i] [-x] [-o] OUT: the person drags a box (maim --select);
// no file on Escape or without a display.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/mac/mac.h"

extern char** environ;

namespace velk_mac {

int screencapture(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "screencapture: usage\n");
    return 1;
  }
  const char* out = argv[argc - 1];
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 1;
  std::vector<char*> args{const_cast<char*>("maim"), const_cast<char*>("--select"), const_cast<char*>(out), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "maim", nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Escape: no file, not even an empty one.
    struct stat st {};
    if (::lstat(out, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(out);
    return 1;
  }
  return 0;
}

}  // namespace velk_mac
