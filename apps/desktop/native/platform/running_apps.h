#pragma once
// The workspace's running applications: the whole list, the one in front,
// those with a bundle identifier or a process identifier, and the program's
// own process identifier. Safe from any thread; none of them fails.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One running application as the workspace reports it; each of its texts may
// be missing.
struct RunningApp {
  pid_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;  // the bundle's location, a file path
  std::optional<std::string> name;         // the localised name
  int activation_policy = 0;               // 0 regular, 1 accessory, 2 prohibited
  bool hidden = false;
};

// The workspace's running applications, in its order (runningApplications).
std::vector<RunningApp> running_apps();

// The frontmost application, if any (frontmostApplication).
std::optional<RunningApp> frontmost_app();

// The running applications that have this bundle identifier
// (runningApplicationsWithBundleIdentifier:).
std::vector<RunningApp> running_apps_with_bundle_id(std::string_view bundle_id);

// The running application with this process id
// (runningApplicationWithProcessIdentifier:), or nothing.
std::optional<RunningApp> running_app_with_pid(pid_t pid);

// This program's own process identifier.
pid_t own_pid();

// Requests to the running app with this process identifier (hide, unhide,
// terminate as Command-Q asks); each answers whether the app took it. A
// terminate request is not waited for.
bool hide_app(pid_t pid);
bool unhide_app(pid_t pid);
bool terminate_app(pid_t pid);

}  // namespace platform
