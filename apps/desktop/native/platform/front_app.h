#pragma once
// The application in front, as the workspace reports it.
#include <optional>
#include <string>

namespace platform {

// The frontmost application's bundle identifier; nothing when no application
// is in front or it has none. Safe from any thread; never fails.
std::optional<std::string> front_bundle_id();

// The Linux stand-in's control.
namespace stand_in {
void set_front_bundle_id(std::optional<std::string> bundle_id);
}  // namespace stand_in

}  // namespace platform
