/*
 * Lets tests write the workspace state that the program's side shares, each call under the
 * workspace's mutex. The pids are stored as given, without a check against the running apps.
 */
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
  w.refusing.clear();
  w.terminated.clear();
}

void refuse_requests(pid_t pid, bool on) {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  // Removing first keeps a pid in the list at most once, so one switch-off undoes repeated
  // switch-ons.
  std::erase(w.refusing, pid);
  if (on) w.refusing.push_back(pid);
}

std::vector<pid_t> terminate_requests() {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  return w.terminated;
}

}  // namespace platform::stand_in
