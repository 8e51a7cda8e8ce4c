#pragma once
// The applications the workspace reports as running.
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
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

// One running application as the workspace reports it.
// FIXME: one record with RunningApp; the Services and agents code still read
// the older list.
struct WorkspaceApp {
  pid_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;  // the bundle's location, a file path
  std::optional<std::string> name;         // the localised name
  int activation_policy = 0;               // 0 regular, 1 accessory, 2 prohibited
  bool hidden = false;
};

// The workspace's running applications, in its order.
std::vector<WorkspaceApp> workspace_apps();
// The frontmost application, if any.
std::optional<WorkspaceApp> frontmost_app();
// This program's own process identifier.
pid_t own_pid();

// The Linux stand-in's controls (the workspace's own are in
// linux/stand_in/workspace.h).
namespace stand_in {
void set_running_apps(std::vector<RunningApp> apps);
std::vector<RunningApp> running_apps();
}  // namespace stand_in

}  // namespace platform
