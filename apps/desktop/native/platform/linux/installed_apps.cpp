/*
 * Looks up an application's location by bundle identifier in a shared in-memory map, under its
 * lock, and gives nothing for an unknown one.
 */
#include "platform/installed_apps.h"

#include "platform/linux/installed_apps_world.h"

namespace platform {

world::InstalledApps& world::installed_apps() {
  static auto* apps = new InstalledApps;
  return *apps;
}

std::optional<std::string> application_url(std::string_view bundle_id) {
  auto& w = world::installed_apps();
  std::lock_guard lock(w.mu);
  if (auto it = w.urls.find(bundle_id); it != w.urls.end()) return it->second;
  return std::nullopt;
}

}  // namespace platform
