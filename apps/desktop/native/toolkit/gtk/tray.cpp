/*
 * Puts an icon in the desktop's tray, with a GTK menu that follows the app's Menu. `create` checks
 * and stores the picture, builds the menu through menu_changed and only then makes the indicator.
 * rows_ maps a model item to its one widget: `row` makes it the first time the item is met, `sync`
 * copies the item's state into it, and a click comes back through Activation to clicked_. State
 * flows from model to widget, so a click alone does not change the model here.
 */
#include "toolkit/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <string_view>

#include <fmt/format.h>

namespace tk::gtk {
namespace {

constexpr const char* kIconFile = "tray-icon.png";

velk::Result<void> check_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // The steps stop at the first failure, so `error` is set at most once. Closing tells the loader
  // that no more data follows, which is when cut-off data can show up; a close that succeeds
  // without a pixbuf leaves the text "no picture".
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
  std::string why = error ? error->message : "no picture";
  if (error) g_error_free(error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!ok) return velk::Err{"the tray icon could not be decoded: " + why};
  return {};
}

velk::Result<std::string> write_icon(const std::filesystem::path& dir, std::string_view png) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return velk::Err{fmt::format("could not make {}", dir.string())};
  std::string path = (dir / kIconFile).string();
  GError* error = nullptr;
  // CONSISTENT writes a temporary file and renames it over the old one, so a tray host that reads
  // meanwhile gets the whole old or the whole new picture.
  if (!g_file_set_contents_full(path.c_str(), png.data(), static_cast<gssize>(png.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    std::string why = error->message;
    g_error_free(error);
    return velk::Err{"could not write the tray icon: " + why};
  }
  return path;
}

struct Activation {
  std::function<void()> run;
};

}  // namespace

velk::Result<std::unique_ptr<Tray>> Tray::create(const TrayConfig& config, const std::string& indicator_id,
                                                 const std::filesystem::path& icon_dir, Clicked clicked) {
  VELK_TRY(check_png(config.icon_png));
  auto icon = write_icon(icon_dir, config.icon_png);
  if (!icon.ok()) return velk::Err{icon.error()};

  std::unique_ptr<Tray> tray(new Tray);
  tray->model_ = config.menu;
  tray->clicked_ = std::move(clicked);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  // model_ and menu_ must be set by now: menu_changed passes over a menu that is not model_, and
  // it fills menu_.
  tray->menu_changed(config.menu.get());

  // A template picture on the Mac; the tray host here shows it as it is.
  // Named by its path: with an icon theme path instead, the library's
  // fallback to a status icon reads past the end of the theme's path list.
  tray->indicator_ =
      app_indicator_new(indicator_id.c_str(), icon.value().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(tray->indicator_, config.tooltip.c_str());
  // The host opens the menu on a click; the item itself reports none.
  app_indicator_set_menu(tray->indicator_, tray->menu());
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  // rows_ may hold widgets that are no longer in the menu, which destroying menu_ would not reach.
  // Destroying a widget also frees its Activation, which points back at this tray.
  for (auto& [_, row] : rows_) {
    gtk_widget_destroy(row.widget);
    g_object_unref(row.widget);
  }
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

Tray::Row& Tray::row(const std::shared_ptr<MenuItem>& item) {
  auto it = rows_.find(item.get());
  if (it != rows_.end()) return it->second;
  GtkWidget* widget = nullptr;
  switch (item->kind()) {
    case MenuItem::Kind::Separator:
      widget = gtk_separator_menu_item_new();
      break;
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item->text().c_str());
      break;
    case MenuItem::Kind::Plain:
      widget = gtk_menu_item_new_with_label(item->text().c_str());
      break;
  }
  g_object_ref_sink(widget);
  if (item->kind() != MenuItem::Kind::Separator) {
    auto* activation = new Activation{[this, id = item->id(), key = item.get()] {
      if (syncing_) return;
      clicked_(id);
      // A check item's mark is the model's, whatever GTK did on the click.
      if (auto found = rows_.find(key); found != rows_.end()) sync(found->second);
    }};
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), activation,
                          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  }
  // The row shares ownership of the item, so the address used as key cannot be reused by a new
  // item while the tray lives.
  Row& made = rows_[item.get()] = Row{item, widget};
  sync(made);
  return made;
}

void Tray::on_activate(GtkMenuItem*, gpointer data) { static_cast<Activation*>(data)->run(); }

void Tray::sync(const Row& row) {
  const MenuItem& item = *row.item;
  if (item.kind() == MenuItem::Kind::Separator) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(row.widget), item.text().c_str());
  gtk_widget_set_sensitive(row.widget, item.enabled());
  if (item.kind() == MenuItem::Kind::Check) {
    syncing_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(row.widget), item.checked());
    syncing_ = false;
  }
}

void Tray::item_changed(const MenuItem* item) {
  if (auto it = rows_.find(item); it != rows_.end()) sync(it->second);
}

void Tray::menu_changed(const Menu* menu) {
  if (menu != model_.get()) return;
  // The list is a copy, so removing widgets does not disturb the walk. If the model goes from A,
  // B, C to A, C, all three widgets come out and those of A and C go back in; B's stays in rows_
  // and is used again should B return.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* c = children; c; c = c->next) gtk_container_remove(GTK_CONTAINER(menu_), GTK_WIDGET(c->data));
  g_list_free(children);
  for (const auto& item : model_->items()) {
    GtkWidget* widget = row(item).widget;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    gtk_widget_show(widget);
  }
}

}  // namespace tk::gtk
