#pragma once
// Test controls of the kit.
namespace kit::stand_in {

// Back to the start: no app, no early links, no rhythm pair.
void reset();

}  // namespace kit::stand_in
