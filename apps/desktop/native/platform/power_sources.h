#pragma once
// The power sources and their change notice.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A value of a power source's description: a flag, a whole number, a
// fractional number or a text.
using PowerValue = std::variant<bool, int64_t, double, std::string>;
// One source's description, by key ("Type", "Is Present", "Current
// Capacity", "Max Capacity", "Is Charging", "Power Source State", "Time to
// Empty", ...).
using PowerDescription = std::map<std::string, PowerValue, std::less<>>;

// The sources in the system's order, each with its description (nothing for a
// source without one); nothing when the system has no power-source
// information.
std::optional<std::vector<std::optional<PowerDescription>>> power_sources();

// Calls `changed` whenever a power source changes, from a thread of the
// service's; it lives as long as the process. False when the notice cannot be
// set up.
bool watch_power_sources(std::function<void()> changed);

}  // namespace platform
