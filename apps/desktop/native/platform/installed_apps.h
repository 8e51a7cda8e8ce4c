#pragma once
// The workspace's installed applications: where the app with a bundle
// identifier lives, whether or not it runs. Safe from any thread; never fails.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The location of the application with this bundle identifier
// (URLForApplicationWithBundleIdentifier:), or nothing when none is installed.
std::optional<std::string> application_url(std::string_view bundle_id);

}  // namespace platform
