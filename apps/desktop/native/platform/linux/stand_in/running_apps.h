#pragma once
// The workspace stand-in's controls: the running apps, the one in front and
// the pid the program takes for its own.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/running_apps.h"

namespace platform::stand_in {

// Replaces every running app.
void set_workspace(std::vector<RunningApp> apps);
// The app in front by pid; nothing, or a pid no running app has: none.
void set_front(std::optional<pid_t> pid);
// Nothing: the real process identifier again.
void set_own_pid(std::optional<pid_t> pid);
// No apps, none in front, the real process identifier.
void reset_workspace();

}  // namespace platform::stand_in
