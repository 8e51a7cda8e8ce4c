#pragma once
// The menu-bar tray: its menu model, the states that hold its items, the
// click routing and the commands that the main page changes it with.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/menu.h"

namespace tray {

using ItemList = std::vector<std::pair<std::string, std::shared_ptr<tk::MenuItem>>>;

struct TrayItems {
  ItemList plain;   // talk, type, grab, look, open, settings, shortcuts, feedback, quit, update
  ItemList checks;  // pet, quiet, pause, focus
};
struct TrayStatus {
  std::shared_ptr<tk::MenuItem> item;
};
struct TrayPet {
  std::shared_ptr<tk::MenuItem> item;
};
struct TrayQuiet {
  std::shared_ptr<tk::MenuItem> item;
};
struct TrayPause {
  std::shared_ptr<tk::MenuItem> item;
};
struct TrayFocus {
  std::shared_ptr<tk::MenuItem> item;
};
struct TrayUpdate {
  std::shared_ptr<tk::Menu> menu;
  std::shared_ptr<tk::MenuItem> item;
  std::mutex mu;
  bool shown = false;
};

// The compiled-in icon: 44 x 44 PNG, black on transparency.
std::string_view icon_png();

// Builds the tray and registers its seven states (main thread).
velk::Result<void> install_tray(tk::App& app);

// What a click on a menu item does.
void on_menu_event(tk::App& app, const std::string& id);

// Commands; each answers null and does nothing when the tray was never built.
void tray_set_labels(tk::App& app, const std::map<std::string, std::string>& labels);
void tray_set_status(tk::App& app, const std::string& text, bool actionable);
void tray_set_update(tk::App& app, bool shown);
void tray_set_quiet(tk::App& app, bool on);
void tray_set_paused(tk::App& app, bool on);
void tray_set_focus(tk::App& app, bool on);

}  // namespace tray
