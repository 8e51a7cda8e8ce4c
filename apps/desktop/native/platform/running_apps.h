#pragma once
// The applications the workspace reports as running.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

struct RunningApp {
  std::string bundle_id;
  std::string name;
  pid_t pid = 0;
  int activation_policy = 0;  // 0: a regular app, with a Dock icon and a menu bar
};

// The running applications that have this bundle identifier (the workspace's
// runningApplicationsWithBundleIdentifier:); never fails.
std::vector<RunningApp> running_apps_with_bundle_id(std::string_view bundle_id);

// The running application with this process id
// (runningApplicationWithProcessIdentifier:), or nothing.
std::optional<RunningApp> running_app_with_pid(pid_t pid);

// The Linux stand-in's controls.
namespace stand_in {
void set_running_apps(std::vector<RunningApp> apps);
std::vector<RunningApp> running_apps();
}  // namespace stand_in

}  // namespace platform
