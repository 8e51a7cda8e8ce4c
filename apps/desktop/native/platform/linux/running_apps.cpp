#include <mutex>

#include "platform/running_apps.h"

namespace platform {
namespace {

struct Workspace {
  std::mutex mu;
  std::vector<RunningApp> apps;
};

// Never destroyed: threads still running at exit may ask.
Workspace& workspace() {
  static auto* w = new Workspace;
  return *w;
}

}  // namespace

void stand_in::set_running_apps(std::vector<RunningApp> apps) {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  w.apps = std::move(apps);
}

std::vector<RunningApp> stand_in::running_apps() {
  auto& w = workspace();
  std::lock_guard lock(w.mu);
  return w.apps;
}

std::vector<RunningApp> running_apps_with_bundle_id(std::string_view bundle_id) {
  std::vector<RunningApp> found;
  for (auto& app : stand_in::running_apps())
    if (app.bundle_id == bundle_id) found.push_back(std::move(app));
  return found;
}

std::optional<RunningApp> running_app_with_pid(pid_t pid) {
  for (auto& app : stand_in::running_apps())
    if (app.pid == pid) return std::move(app);
  return std::nullopt;
}

}  // namespace platform
