#pragma once
// The native side of the intents module: the link callback, the hand-over of
// links that came before the app existed, and the module's rhythm functions.
#include <optional>
#include <string>

#include "shell/kit/velk_kit.h"
#include "toolkit/app.h"

namespace kit {

// The module's callback (any thread): the link goes to PendingLinks with
// `velkos://link`, or waits in the early list until `attach`.
void intent_link(const char* link);

// Hands the early links to PendingLinks (main thread, once, in the setup
// step); from then on links go straight there. A later call changes nothing.
void attach(tk::App& app);

// Keeps the module's rhythm pair; only the first call counts.
void install_rhythm(VelkMusicRhythm rhythm, VelkKitFree free);

// The beat of a WAV recording as the module finds it (a JSON text), or
// nothing when no rhythm function is installed, the path holds a NUL or the
// module finds none.
std::optional<std::string> rhythm(const std::string& wav_path);

// {"intents": true, "rhythm": whether the rhythm pair is installed}.
tk::Json mac_kit();

}  // namespace kit
