#pragma once
// The workspace stand-in's controls of the installed applications.
#include <string>

namespace platform::stand_in {

// Makes the app with this bundle identifier installed at `url`.
void install_app(const std::string& bundle_id, const std::string& url);
// Makes it not installed.
void uninstall_app(const std::string& bundle_id);
// No app installed.
void reset_installed_apps();

}  // namespace platform::stand_in
