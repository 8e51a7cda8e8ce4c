#include "platform/linux/running_apps_world.h"
#include "platform/linux/stand_in/running_apps.h"

namespace platform::stand_in {

void set_workspace(std::vector<RunningApp> apps) {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  w.apps = std::move(apps);
}

void set_front(std::optional<pid_t> pid) {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  w.front = pid;
}

void set_own_pid(std::optional<pid_t> pid) {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  w.own = pid;
}

void reset_workspace() {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  w.apps.clear();
  w.front.reset();
  w.own.reset();
}

}  // namespace platform::stand_in
