/*
 * Builds the pet's window, places it, and keeps the tray mark in line with its visibility.
 */
#include "shell/pet.h"

#include "platform/screens.h"
#include "shell/panel.h"
#include "shell/tray.h"

namespace pet {

velk::Result<void> create(tk::App& app) {
  const auto window = panel::window("pet", "pet.html", "Velk", kSize, kSize, true);
  VELK_TRY(panel::build(app, window, kLevel, panel::kFloatingPanel));
  if (!app.on_main_thread()) return {};
  if (auto screen = platform::main_screen()) {
    // With a visible frame at 0,0 of 1440 by 900, x is 1440 - 128 - 28 = 1284 and y is 900 - 128 -
    // 28 = 744.
    const tk::Frame frame{screen->visible_x + screen->visible_width - kSize - kInset,
                          screen->visible_y + screen->visible_height - kSize - kInset, kSize, kSize};
    (void)app.set_frame("pet", frame);
  }
  return {};
}

void set_visible(tk::App& app, bool visible) {
  // The mark changes even when the checks below stop the panel from changing.
  if (auto mark = app.state<tray::TrayPet>()) (void)mark->item->set_checked(visible);
  if (!app.has_window("pet") || !app.on_main_thread()) return;
  (void)(visible ? app.order_front("pet") : app.hide("pet"));
}

}  // namespace pet
