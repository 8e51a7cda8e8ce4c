#pragma once
// The tray through Ayatana AppIndicator: the icon, and a GTK menu that
// mirrors the app's menu model row for row, kept current as the model
// changes.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "toolkit/app.h"
#include "toolkit/menu.h"
#include "util/result.h"

typedef struct _AppIndicator AppIndicator;

namespace tk::gtk {

class Tray {
 public:
  using Clicked = std::function<void(const std::string& item_id)>;

  // The icon's PNG is checked and written into `icon_dir` (made 0700), where
  // the tray host reads it. Main thread.
  static velk::Result<std::unique_ptr<Tray>> create(const TrayConfig& config, const std::string& indicator_id,
                                                    const std::filesystem::path& icon_dir, Clicked clicked);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  GtkMenu* menu() const { return GTK_MENU(menu_); }

  // Redraw after the model changed; main thread. Items and menus that are
  // not this tray's are passed over.
  void item_changed(const MenuItem* item);
  void menu_changed(const Menu* menu);

 private:
  struct Row {
    std::shared_ptr<MenuItem> item;
    GtkWidget* widget = nullptr;
  };
  Tray() = default;
  Row& row(const std::shared_ptr<MenuItem>& item);
  void sync(const Row& row);
  static void on_activate(GtkMenuItem*, gpointer data);

  std::shared_ptr<Menu> model_;
  Clicked clicked_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<const MenuItem*, Row> rows_;
  // GTK sets a check mark by activating the item: such an activation is ours,
  // not the person's click.
  bool syncing_ = false;
};

}  // namespace tk::gtk
