#pragma once
// The desktop pet's panel: a small floating square for "pet.html", made
// hidden in the bottom-right corner of the main screen's visible frame. The
// page moves it afterwards by itself.
#include "toolkit/app.h"
#include "util/result.h"

namespace pet {

inline constexpr double kSize = 128;
// From the right and bottom edges of the visible frame, clear of the Dock.
inline constexpr double kInset = 28;
inline constexpr int kLevel = 3;  // the floating-window level

velk::Result<void> create(tk::App& app);

// Sets the tray's pet mark, then shows the pet without activating the app
// or hides it.
void set_visible(tk::App& app, bool visible);

}  // namespace pet
