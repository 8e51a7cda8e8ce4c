#pragma once
// Test controls of the kit's rhythm pair.
namespace kit::stand_in {

// No pair installed, as in this build.
void uninstall_rhythm();

}  // namespace kit::stand_in
