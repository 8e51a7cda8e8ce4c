// The program as main.cpp makes it, with one pause between its port check and
// its page server: when descriptor 3 is open, it writes one byte there once
// the check has passed and goes on only when a byte (or the end) comes back.
// What another process does meanwhile is what the program meets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/wire.h"
#include "shell/kit/kit.h"
#include "shell/kit/velk_kit.h"
#include "shell/startup.h"

namespace {

constexpr int kPauseFd = 3;

void pause_after_port_check() {
  if (::fcntl(kPauseFd, F_GETFD) < 0) return;
  const char checked = 'c';
  while (::write(kPauseFd, &checked, 1) < 0 && errno == EINTR) {
  }
  char go = 0;
  while (::read(kPauseFd, &go, 1) < 0 && errno == EINTR) {
  }
  ::close(kPauseFd);
}

}  // namespace

int main(int argc, char** argv) {
  velk_kit_install(kit::intent_link);
  if (velk_music_available() == 1) kit::install_rhythm(velk_music_rhythm, velk_kit_free);
  const shell::Parts parts{program::command_table().names(), program::wire, pause_after_port_check};
  const int status = shell::run(parts, std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  std::_Exit(status);
}
