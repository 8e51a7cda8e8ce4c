#pragma once
// The backend with real windows: GTK 3 windows that each hold one WebKitGTK
// web view, the page bridge, the asset scheme and the tray. Everything runs
// on the thread that opened the display, but `emit` and `wake`, which any
// thread may call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "toolkit/app.h"
#include "toolkit/page_server.h"

namespace tk {

namespace gtk {
struct DisplayReader;
struct Host;
class PageView;
class Tray;
}  // namespace gtk

class GtkBackend final : public Backend {
 public:
  // Opens the display on this thread (gtk_init_check). Nothing when no
  // display can be had. `pages` answers the asset scheme.
  static std::unique_ptr<GtkBackend> open(PageServer::Lookup pages);
  ~GtkBackend() override;

  const char* name() const override { return "gtk"; }
  void attach(App& app) override;
  velk::Result<void> create_window(const WindowConfig& config) override;
  velk::Result<void> show(const std::string& label) override;
  velk::Result<void> focus(const std::string& label) override;
  velk::Result<void> hide(const std::string& label) override;
  velk::Result<void> navigate(const std::string& label, const std::string& url) override;
  velk::Result<void> set_position(const std::string& label, double x, double y) override;
  velk::Result<void> set_maximized(const std::string& label, bool maximized) override;
  velk::Result<void> set_accessory_policy() override;
  velk::Result<void> set_tray(const TrayConfig& config) override;
  velk::Result<void> register_panel_class(const PanelClass& panel_class) override;
  velk::Result<void> make_panel(const std::string& label, const std::string& panel_class, int level) override;
  velk::Result<void> set_frame(const std::string& label, const Frame& frame) override;
  velk::Result<void> order_front(const std::string& label) override;
  velk::Result<void> set_ignores_pointer(const std::string& label, bool ignores) override;
  velk::Result<void> set_in_captures(const std::string& label, bool shown) override;
  velk::Result<void> emit(const std::string& label, const std::string& event, const std::string& payload) override;
  void run_loop(App& app) override;
  void wake() override;

  // The platform's own handles, for code that has to go below the toolkit;
  // null when there is no such window or no tray yet. Main thread.
  GtkWindow* native_window(const std::string& label) const;
  WebKitWebView* web_view(const std::string& label) const;
  GtkMenu* tray_menu() const;

 private:
  GtkBackend();
  gtk::PageView* find(const std::string& label) const;
  velk::Result<gtk::PageView*> view_of(const std::string& label) const;

  std::shared_ptr<gtk::Host> host_;
  // The screens and the pointer of the display, installed into platform/.
  std::shared_ptr<gtk::DisplayReader> display_;
  std::map<std::string, std::unique_ptr<gtk::PageView>> views_;
  std::map<std::string, PanelClass> panel_classes_;
  std::unique_ptr<gtk::Tray> tray_;
  mutable std::mutex labels_mu_;
  std::set<std::string> labels_;  // the windows, for `emit` from any thread
};

}  // namespace tk
