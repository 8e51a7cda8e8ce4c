#include <cstdio>
#include <cstdlib>

#include "shell/pending.h"
#include "shell/startup.h"

int main() {
  velk_kit_install(kit::intent_link);
  if (velk_music_available() == 1) kit::install_rhythm(velk_music_rhythm, velk_kit_free);
  const int status = shell::run();
  std::fflush(nullptr);
  // Threads that outlive the loop (page server, watchers) meet no destructors.
  std::_Exit(status);
}
