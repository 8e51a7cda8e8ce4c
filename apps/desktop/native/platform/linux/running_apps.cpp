/*
 * Answers queries about running apps, and takes hide, unhide and terminate requests, from one
 * in-memory workspace. Reads and changes hold its mutex, and queries hand back copies, so a result
 * is a snapshot that later requests don't alter. The lookups by bundle id and pid search such a
 * snapshot.
 */
#include <unistd.h>
#include <algorithm>
#include <mutex>

#include "platform/linux/running_apps_world.h"
#include "platform/running_apps.h"

namespace platform {

world::Workspace& world::workspace() {
  static auto* w = new Workspace;
  return *w;
}

std::vector<RunningApp> running_apps_with_bundle_id(std::string_view bundle_id) {
  std::vector<RunningApp> found;
  for (auto& app : running_apps())
    if (app.bundle_id == bundle_id) found.push_back(std::move(app));
  return found;
}

std::optional<RunningApp> running_app_with_pid(pid_t pid) {
  for (auto& app : running_apps())
    if (app.pid == pid) return std::move(app);
  return std::nullopt;
}

std::vector<RunningApp> running_apps() {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  return w.apps;
}

std::optional<RunningApp> frontmost_app() {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  // `front` may hold a pid that is not in the list; that also ends as no frontmost app.
  if (!w.front) return std::nullopt;
  for (const auto& a : w.apps)
    if (a.pid == *w.front) return a;
  return std::nullopt;
}

pid_t own_pid() {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  return w.own ? *w.own : getpid();
}

namespace {

// Runs `change` on the app with this pid unless it refuses; whether it took it.
template <class Change>
bool request(pid_t pid, Change change) {
  auto& w = world::workspace();
  std::lock_guard lock(w.mu);
  // Checked before the search, so a refusing app stays unchanged; an unknown pid answers false
  // too.
  if (std::find(w.refusing.begin(), w.refusing.end(), pid) != w.refusing.end()) return false;
  for (auto& a : w.apps) {
    if (a.pid != pid) continue;
    // Runs with the mutex held, so `change` must not call functions that lock the workspace again.
    change(w, a);
    return true;
  }
  return false;
}

}  // namespace

bool hide_app(pid_t pid) {
  return request(pid, [](world::Workspace&, RunningApp& a) { a.hidden = true; });
}

bool unhide_app(pid_t pid) {
  return request(pid, [](world::Workspace&, RunningApp& a) { a.hidden = false; });
}

bool terminate_app(pid_t pid) {
  // Only records the pid: the app stays listed, and a repeated request is recorded again.
  return request(pid, [](world::Workspace& w, RunningApp& a) { w.terminated.push_back(a.pid); });
}

}  // namespace platform
