#pragma once
// The display stand-in's failure switches (the scene itself is set through
// the controls in platform/screens.h).
namespace platform::stand_in {

// While set, the pointer event cannot be made.
void fail_pointer_event(bool on);
// While set, the display list cannot be had.
void fail_display_list(bool on);

}  // namespace platform::stand_in
