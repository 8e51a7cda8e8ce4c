#include "shell/pending.h"

extern "C" {
void velk_kit_install(VelkIntentLink) {}
int velk_music_available() { return 0; }
void* velk_music_rhythm() { return nullptr; }
void velk_kit_free(void*) {}
}

namespace kit {
void intent_link(const char*) {}
void install_rhythm(VelkMusicRhythm, VelkKitFree) {}
void attach(tk::App&) {}
}  // namespace kit

namespace crash {
void install_panic_hook(const std::filesystem::path&) {}
}

namespace migrate {
void run_once(std::string_view) {}
}

namespace notch {
velk::Result<void> create(tk::App&) { return {}; }
}
namespace pet {
velk::Result<void> create(tk::App&) { return {}; }
}
namespace entry {
velk::Result<void> create(tk::App&) { return {}; }
}

namespace keys {
void install(tk::App&) {}
}
namespace nowplaying {
void install(tk::App&) {}
}
namespace services {
void install(tk::App&) {}
}
namespace power {
void install(tk::App&) {}
}

void stop_tap(tk::App&) {}

namespace updates {
void install_on_quit(tk::App&) {}
}
