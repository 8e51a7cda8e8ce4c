/*
 * Places, shows and hides one keyboard panel whose height depends on the mode asked for. create
 * must have built the window before show or hide has an effect.
 */
#include "shell/entry.h"

#include "platform/screens.h"
#include "shell/panel.h"

namespace entry {

Mode mode_for(const std::optional<std::string>& asked) {
  static constexpr Mode kModes[] = {{"type", 124}, {"feedback", 268}, {"clips", 452}, {"reply", 300}};
  if (asked) {
    for (const auto& m : kModes)
      if (*asked == m.name) return m;
  }
  return kModes[0];
}

// Built at the height of "type", 124; show sets the frame again for the mode asked.
velk::Result<void> create(tk::App& app) {
  const auto window =
      panel::window("entry", "entry.html", "Type to Velk", kWidth, mode_for(std::nullopt).height, false);
  return panel::build(app, window, kLevel, panel::kKeyPanel);
}

// Off the main thread the panel is neither moved nor shown, but the page is still told the mode.
void show(tk::App& app, const std::optional<std::string>& asked) {
  const Mode mode = mode_for(asked);
  if (!app.has_window("entry")) return;
  if (app.on_main_thread()) {
    // On a screen at x 0 and 1440 wide, x is (1440 - 620) / 2 = 410. Without a screen the panel is
    // shown with the frame it already has.
    if (auto screen = platform::main_screen()) {
      // Centred across the screen, its top edge just under the menu bar; a
      // taller mode reaches further down.
      const tk::Frame frame{screen->x + (screen->width - kWidth) / 2, screen->visible_y + kBelowMenuBar, kWidth,
                            mode.height};
      if (!app.set_frame("entry", frame).ok()) return;
    }
    (void)app.show("entry");
  }
  (void)app.emit_to("entry", "velkos://entry", std::string(mode.name));
}

void hide(tk::App& app) {
  if (app.has_window("entry") && app.on_main_thread()) (void)app.hide("entry");
}

}  // namespace entry
