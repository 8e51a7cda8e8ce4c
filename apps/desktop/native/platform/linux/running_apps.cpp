#include <unistd.h>
#include <mutex>

#include "platform/linux/stand_in/workspace.h"
#include "platform/running_apps.h"

namespace platform {
namespace {

struct Workspace {
  std::mutex mu;
  std::vector<RunningApp> apps;
  std::optional<pid_t> front;
  std::optional<pid_t> own;
};

// Never destroyed: threads still running at exit may ask.
Workspace& workspace() {
  static auto* w = new Workspace;
  return *w;
}

}  // namespace

void stand_in::set_workspace(std::vector<RunningApp> apps) {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  w.apps = std::move(apps);
}

void stand_in::set_front(std::optional<pid_t> pid) {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  w.front = pid;
}

void stand_in::set_own_pid(std::optional<pid_t> pid) {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  w.own = pid;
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
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  return w.apps;
}

std::optional<RunningApp> frontmost_app() {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  if (!w.front) return std::nullopt;
  for (const auto& a : w.apps)
    if (a.pid == *w.front) return a;
  return std::nullopt;
}

pid_t own_pid() {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  return w.own ? *w.own : getpid();
}

}  // namespace platform
