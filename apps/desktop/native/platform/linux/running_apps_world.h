#pragma once
// The in-memory workspace, which the stand-in's controls fill.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/running_apps.h"

namespace platform::world {

struct Workspace {
  std::mutex mu;
  std::vector<RunningApp> apps;
  std::optional<pid_t> front;
  std::optional<pid_t> own;
  std::vector<pid_t> refusing;    // apps that refuse every request
  std::vector<pid_t> terminated;  // terminate requests taken, in order
};

// Never destroyed: threads still running at exit may ask.
Workspace& workspace();

}  // namespace platform::world
