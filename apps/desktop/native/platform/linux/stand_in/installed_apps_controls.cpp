/*
 * Changes the shared map from bundle identifier to URL under its mutex. Installing an identifier
 * again replaces its URL, and uninstalling one that is not there does nothing.
 */
#include "platform/linux/installed_apps_world.h"
#include "platform/linux/stand_in/installed_apps.h"

namespace platform::stand_in {

void install_app(const std::string& bundle_id, const std::string& url) {
  auto& w = world::installed_apps();
  std::lock_guard lock(w.mu);
  w.urls.insert_or_assign(bundle_id, url);
}

void uninstall_app(const std::string& bundle_id) {
  auto& w = world::installed_apps();
  std::lock_guard lock(w.mu);
  w.urls.erase(bundle_id);
}

void reset_installed_apps() {
  auto& w = world::installed_apps();
  std::lock_guard lock(w.mu);
  w.urls.clear();
}

}  // namespace platform::stand_in
