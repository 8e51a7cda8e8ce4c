#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/wire.h"
#include "shell/kit/kit.h"
#include "shell/kit/velk_kit.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  velk_kit_install(kit::intent_link);
  if (velk_music_available() == 1) kit::install_rhythm(velk_music_rhythm, velk_kit_free);
  const shell::Parts parts{program::command_table().names(), program::wire};
  // URLs handed to the program when it is launched to open them.
  const int status = shell::run(parts, std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  // Threads that outlive the loop (page server, watchers) meet no destructors.
  std::_Exit(status);
}
