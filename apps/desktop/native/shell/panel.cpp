/*
 * Makes the page windows that become panels. `window` fills in a configuration, and `build`
 * creates the window from it before passing its label to `make_panel`, because the window has to
 * exist before it can be converted. An error at either step goes straight back to the caller.
 */
#include "shell/panel.h"

namespace panel {

tk::WindowConfig window(std::string label, std::string_view page, std::string title, double width, double height,
                        bool takes_first_click) {
  tk::WindowConfig w;
  w.label = std::move(label);
  w.title = std::move(title);
  w.url.append(tk::kAssetOrigin).append("/").append(page);
  w.width = width;
  w.height = height;
  w.visible = false;
  w.focused = false;
  w.decorations = false;
  w.transparent = true;
  w.resizable = false;
  w.minimizable = false;
  w.maximizable = false;
  w.shadow = false;
  w.accepts_first_mouse = takes_first_click;
  return w;
}

velk::Result<void> make_panel(tk::App& app, const std::string& label, int level, const tk::PanelClass& panel_class) {
  // Off the main thread this counts as success, so `build` then returns without an error and
  // without a panel.
  if (!app.on_main_thread()) return {};
  VELK_TRY(app.register_panel_class(panel_class));
  return app.make_panel(label, panel_class.name, level);
}

velk::Result<void> build(tk::App& app, const tk::WindowConfig& config, int level, const tk::PanelClass& panel_class) {
  VELK_TRY(app.create_window(config));
  return make_panel(app, config.label, level, panel_class);
}

void show_in_captures(tk::App& app, bool shown) {
  if (!app.on_main_thread()) return;
  for (const char* label : {"notch", "pet", "entry"}) {
    // A panel that was not created is skipped.
    if (app.has_window(label)) (void)app.set_in_captures(label, shown);
  }
}

}  // namespace panel
