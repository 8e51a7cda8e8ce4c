#pragma once
// Test controls of the displays and the pointer. The scene starts with one
// 1512×982 screen at scale 2, which is also the main screen, and the pointer
// at its top-left corner. Notices go to the observers on the thread that
// changes the scene.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/screens.h"

namespace platform::stand_in {

// Also makes the first screen the main one, and sends a notice.
void set_screens(std::vector<Screen> screens);
// An index into the screens; nothing: no main screen.
void set_main_screen(std::optional<size_t> index);
void set_pointer(Point at);
// A notice without a change of the screens themselves.
void notify_screen_change();
size_t screen_observers();
// Back to the starting scene, both switches below off; no notice.
void reset_screens();

// While set, the pointer event cannot be made.
void fail_pointer_event(bool on);
// While set, the display list cannot be had.
void fail_display_list(bool on);

}  // namespace platform::stand_in
