#pragma once
// Steps that start-up and the exit path call whose work is not in this build
// yet. Each does nothing; the step that brings the work replaces its entry
// here with the real function in its own module.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"
#include "util/result.h"

using VelkIntentLink = void (*)(const char* url);
using VelkMusicRhythm = void* (*)();
using VelkKitFree = void (*)(void*);

extern "C" {
void velk_kit_install(VelkIntentLink callback);
int velk_music_available();
void* velk_music_rhythm();
void velk_kit_free(void* p);
}

namespace kit {
void intent_link(const char* url);
void install_rhythm(VelkMusicRhythm rhythm, VelkKitFree free);
void attach(tk::App& app);
}  // namespace kit

namespace crash {
void install_panic_hook(const std::filesystem::path& app_data);
}

namespace migrate {
void run_once(std::string_view bundle_identifier);
}

namespace notch {
velk::Result<void> create(tk::App& app);
}
namespace pet {
velk::Result<void> create(tk::App& app);
}
namespace entry {
velk::Result<void> create(tk::App& app);
}

namespace keys {
void install(tk::App& app);
}
namespace nowplaying {
void install(tk::App& app);
}
namespace services {
void install(tk::App& app);
}
namespace power {
void install(tk::App& app);
}

void stop_tap(tk::App& app);

namespace updates {
void install_on_quit(tk::App& app);
}
