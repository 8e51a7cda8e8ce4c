#pragma once
// Steps that start-up and the exit path call whose work is not in this build
// yet. Each does nothing; the step that brings the work replaces its entry
// here with the real function in its own module.
#include "toolkit/app.h"

namespace nowplaying {
void install(tk::App& app);
}
namespace power {
void install(tk::App& app);
}

void stop_tap(tk::App& app);
