#pragma once
// The native side of the intents module: the link callback, the hand-over of
// links that came before the app existed, and what `mac_kit` reports. The
// module's rhythm pair is kept in common/rhythm.h, where beat detection reads it.
#include <optional>
#include <string>

#include "common/rhythm.h"
#include "shell/kit/velk_kit.h"
#include "toolkit/app.h"

namespace kit {

// The module's callback (any thread): the link goes to PendingLinks with
// `velkos://link`, or waits in the early list until `attach`.
void intent_link(const char* link);

// Hands the early links to PendingLinks (main thread, once, in the setup
// step); from then on links go straight there. A later call changes nothing.
void attach(tk::App& app);

// {"intents": true, "rhythm": whether the rhythm pair is installed}.
tk::Json mac_kit();

}  // namespace kit
