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
// While set, the app with this pid refuses to hide, unhide and terminate.
void refuse_requests(pid_t pid, bool on);
// The pids whose terminate requests were taken, in order.
std::vector<pid_t> terminate_requests();
// No apps, none in front, the real process identifier, no refusals.
void reset_workspace();

}  // namespace platform::stand_in
