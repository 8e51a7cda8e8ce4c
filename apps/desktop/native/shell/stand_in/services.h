#pragma once
// Test controls of the Services entries.
namespace services::stand_in {

// Forgets the handle, as if `install` had never run.
void reset();

}  // namespace services::stand_in
