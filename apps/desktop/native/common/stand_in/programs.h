#pragma once
// Test controls of the programs' paths: point any of them elsewhere (a stub
// script).
#include <string>

namespace actions::programs::stand_in {

// Makes the function called `name` (e.g. "network_quality") answer `path`
// until reset_overrides. Throws std::invalid_argument for an unknown name.
void override_path(const std::string& name, const std::string& path);
void reset_overrides();

}  // namespace actions::programs::stand_in
