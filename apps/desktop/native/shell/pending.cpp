/*
 * Empty bodies that let callers link while doing no work.
 */
#include "shell/pending.h"

namespace nowplaying {
void install(tk::App&) {}
}
namespace power {
void install(tk::App&) {}
}

void stop_tap(tk::App&) {}
