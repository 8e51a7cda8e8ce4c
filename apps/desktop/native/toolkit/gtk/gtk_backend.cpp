/*
 * Runs the application's windows, panels and tray on GTK's main loop and keeps a reading of the
 * monitors and pointer for other threads. The backend owns the views and the tray, while a shared
 * host holds plain pointers to them; work queued from other threads keeps the host alive and looks
 * the target up only when it runs, so a target removed meanwhile is skipped. Opening initializes
 * GTK and sets the asset source before the backend exists, and the destructor clears the host's
 * pointers before it destroys what they point to.
 */
#include "toolkit/gtk/gtk_backend.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/screens.h"
#include "toolkit/gtk/asset_scheme.h"
#include "toolkit/gtk/host.h"
#include "toolkit/gtk/page_view.h"
#include "toolkit/gtk/tray.h"
#include "util/text.h"
#include "util/url.h"

namespace tk {
namespace gtk {

// The display's monitors and pointer as platform/screens.h describes them.
// GDK is read on the main thread only: the monitors whenever GDK reports a
// change, the pointer on a short timer. Other threads (the pointer watcher,
// command bodies) get the last reading, never blocking on the main loop.
struct DisplayReader {
  GdkDisplay* display = nullptr;
  // Taken when the reader is constructed, so it has to be constructed on the main thread; the
  // pointer source compares against it to decide whether GDK may be asked directly.
  std::thread::id main_thread = std::this_thread::get_id();
  guint timer = 0;
  std::mutex mu;
  std::vector<platform::Screen> screens;  // the primary first
  platform::Point pointer;

  void read_screens() {
    // The list is built aside and swapped in under the lock, so other threads see the old list or
    // the new one, never a partial one, and do not wait while GDK is read.
    std::vector<platform::Screen> out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      // Both in application pixels, which are the space's points.
      GdkRectangle frame{}, work{};
      gdk_monitor_get_geometry(m, &frame);
      gdk_monitor_get_workarea(m, &work);
      const char* model = gdk_monitor_get_model(m);
      // A monitor without a model name is numbered from one in GDK's order: index 0 becomes
      // "Display 1".
      platform::Screen s{model && *model ? velk::text::utf8_lossy(model) : fmt::format("Display {}", i + 1),
                         double(frame.x),
                         double(frame.y),
                         double(frame.width),
                         double(frame.height),
                         double(work.x),
                         double(work.y),
                         double(work.width),
                         double(work.height),
                         double(gdk_monitor_get_scale_factor(m))};
      // Putting the primary at the front is what lets the source answer "the primary screen" with
      // the first element. When GDK names no primary, the first monitor it lists takes that place.
      if (m == primary) {
        out.insert(out.begin(), std::move(s));
      } else {
        out.push_back(std::move(s));
      }
    }
    std::lock_guard lock(mu);
    screens = std::move(out);
  }

  // Asks GDK for the position and stores it for other threads. Without a pointer device the last
  // reading is kept and returned. GDK is queried before the lock is taken, so the lock covers only
  // the copy.
  platform::Point read_pointer() {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    platform::Point at;
    if (device) gdk_device_get_position_double(device, nullptr, &at.x, &at.y);
    std::lock_guard lock(mu);
    if (device) pointer = at;
    return pointer;
  }

  // Each function holds the shared pointer, so a copy still in use elsewhere stays valid after the
  // backend has let the reader go.
  platform::ScreensSource source(const std::shared_ptr<DisplayReader>& self) {
    return {
        [self] {
          std::lock_guard lock(self->mu);
          return self->screens;
        },
        [self]() -> std::optional<platform::Screen> {
          std::lock_guard lock(self->mu);
          if (self->screens.empty()) return std::nullopt;
          return self->screens.front();
        },
        [self] {
          // The main thread gets a fresh position instead of one up to a sample interval old. This
          // branch must come before the lock: read_pointer takes the same mutex, which is not
          // recursive.
          if (std::this_thread::get_id() == self->main_thread) return self->read_pointer();
          std::lock_guard lock(self->mu);
          return self->pointer;
        },
    };
  }

  static void monitors_changed(DisplayReader* self) {
    // The new list is stored before the change is announced, so whoever reacts by asking for the
    // screens gets the new ones.
    self->read_screens();
    platform::screens_changed();
  }
};

}  // namespace gtk

namespace {

// As often as the notch panel's pointer watcher looks.
constexpr guint kPointerSampleMs = 50;

void on_monitor(GdkDisplay*, GdkMonitor*, gpointer reader) {
  gtk::DisplayReader::monitors_changed(static_cast<gtk::DisplayReader*>(reader));
}

void on_monitors_changed(GdkScreen*, gpointer reader) {
  gtk::DisplayReader::monitors_changed(static_cast<gtk::DisplayReader*>(reader));
}

gboolean sample_pointer(gpointer reader) {
  static_cast<gtk::DisplayReader*>(reader)->read_pointer();
  return G_SOURCE_CONTINUE;
}

// Window levels at or above the menu bar's (24) lie over the desktop's own
// panels; on X11 only a dock window is let there.
constexpr int kMenuBarLevel = 24;

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Rounds to the nearest whole pixel, halves away from zero: 10.5 gives 11 and -10.5 gives -11.
// NaN, infinities and magnitudes above 1e6 are errors; 1e6 itself passes.
velk::Result<int> coordinate(double v) {
  // Far beyond any screen, and safe to round into an int.
  if (!std::isfinite(v) || std::fabs(v) > 1e6)
    return velk::Err{"a window coordinate must be a finite number of points"};
  return static_cast<int>(std::lround(v));
}

void raise(GtkWindow* w) {
  // A window that has not been realized has no GdkWindow yet, and there is nothing to raise.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(g);
}

// To the front without taking the keyboard and without activating the app.
void bring_forward(GtkWindow* w) {
  // GTK consults this hint when the window is mapped, so it has to be set before the show.
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_widget_show(GTK_WIDGET(w));
  raise(w);
}

}  // namespace

// Null means there is no usable display. gtk_init_check reports failure where gtk_init would end
// the process, and it must succeed before the constructor asks GDK for the default display.
std::unique_ptr<GtkBackend> GtkBackend::open(PageServer::Lookup pages) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  gtk::set_asset_source(std::move(pages));
  return std::unique_ptr<GtkBackend>(new GtkBackend);
}

GtkBackend::GtkBackend() : host_(std::make_shared<gtk::Host>()), display_(std::make_shared<gtk::DisplayReader>()) {
  // Signals and the timer get this plain pointer, which holds no reference; the destructor must
  // detach them all before the reader can go.
  auto* d = display_.get();
  d->display = gdk_display_get_default();
  // The first readings are taken before the source is installed, so that early callers do not find
  // an empty screen list.
  d->read_screens();
  d->read_pointer();
  platform::set_screens_source(d->source(display_));
  g_signal_connect(d->display, "monitor-added", G_CALLBACK(on_monitor), d);
  g_signal_connect(d->display, "monitor-removed", G_CALLBACK(on_monitor), d);
  g_signal_connect(gdk_display_get_default_screen(d->display), "monitors-changed", G_CALLBACK(on_monitors_changed), d);
  d->timer = g_timeout_add(kPointerSampleMs, sample_pointer, d);
}

GtkBackend::~GtkBackend() {
  // Undone in order: the screen source is withdrawn, then the timer and signal handlers that carry
  // the reader's plain pointer are removed.
  platform::set_screens_source(std::nullopt);
  g_source_remove(display_->timer);
  g_signal_handlers_disconnect_by_data(display_->display, display_.get());
  g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display_->display), display_.get());
  // Closures already queued may outlive this object because they share the host. With its pointers
  // cleared first, they find no app, view or tray and do nothing, and only then are the views and
  // tray destroyed.
  host_->app = nullptr;
  host_->views.clear();
  if (host_->tray) {
    host_->tray = nullptr;
    set_menu_observer({});
  }
  tray_.reset();
  views_.clear();
  gtk::set_asset_source({});
}

// Menu clicks and the drain scheduled by wake reach the app through this pointer, and are dropped
// while it is null.
void GtkBackend::attach(App& app) { host_->app = &app; }

gtk::PageView* GtkBackend::find(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

velk::Result<gtk::PageView*> GtkBackend::view_of(const std::string& label) const {
  if (auto* view = find(label)) return view;
  return velk::Err{fmt::format("window not found: {}", label)};
}

GtkWindow* GtkBackend::native_window(const std::string& label) const {
  auto* view = find(label);
  return view ? view->window() : nullptr;
}

WebKitWebView* GtkBackend::web_view(const std::string& label) const {
  auto* view = find(label);
  return view ? view->view() : nullptr;
}

GtkMenu* GtkBackend::tray_menu() const { return tray_ ? tray_->menu() : nullptr; }

velk::Result<void> GtkBackend::create_window(const WindowConfig& config) {
  if (find(config.label)) return velk::Err{fmt::format("a window with label `{}` already exists", config.label)};
  if (!velk::url::parse(config.url).ok()) return velk::Err{fmt::format("invalid url for window `{}`", config.label)};
  auto view = std::make_unique<gtk::PageView>(host_, gtk::web_context(), config);
  // The host gets a plain pointer for closures on the main loop; `views_` keeps the ownership.
  host_->views[config.label] = view.get();
  views_.emplace(config.label, std::move(view));
  {
    // A separate set under its own lock lets emit check a label from another thread without
    // touching the view maps, which belong to the main thread.
    std::lock_guard lock(labels_mu_);
    labels_.insert(config.label);
  }
  if (config.visible) {
    if (config.focused) return focus(config.label);
    return show(config.label);
  }
  return {};
}

velk::Result<void> GtkBackend::show(const std::string& label) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  GtkWindow* w = view->window();
  const auto& panel = view->panel;
  // A panel that takes the keyboard is shown to be typed into.
  if (panel && panel->can_become_key) {
    gtk_window_present(w);
    return {};
  }
  // Other windows are shown without asking for the keyboard; focus is the call that takes it.
  bring_forward(w);
  return {};
}

velk::Result<void> GtkBackend::focus(const std::string& label) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  gtk_window_present(view->window());
  return {};
}

velk::Result<void> GtkBackend::hide(const std::string& label) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  gtk_widget_hide(GTK_WIDGET(view->window()));
  return {};
}

velk::Result<void> GtkBackend::navigate(const std::string& label, const std::string& url) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  if (!velk::url::parse(url).ok()) return velk::Err{fmt::format("invalid url: {}", url)};
  webkit_web_view_load_uri(view->view(), url.c_str());
  return {};
}

velk::Result<void> GtkBackend::set_position(const std::string& label, double x, double y) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  // Both values are checked before the move, so a bad y does not leave the window moved along x.
  VELK_TRY_ASSIGN(const int px, coordinate(x));
  VELK_TRY_ASSIGN(const int py, coordinate(y));
  gtk_window_move(view->window(), px, py);
  return {};
}

velk::Result<void> GtkBackend::set_maximized(const std::string& label, bool maximized) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  if (maximized) {
    gtk_window_maximize(view->window());
  } else {
    gtk_window_unmaximize(view->window());
  }
  return {};
}

// Linux desktops show windows, not apps, in their task bars: there is no
// app icon to take away.
velk::Result<void> GtkBackend::set_accessory_policy() { return {}; }

velk::Result<void> GtkBackend::set_tray(const TrayConfig& config) {
  App* app = host_->app.load();
  std::string identifier = app && !app->context().identifier.empty() ? app->context().identifier : "velk";
  const std::filesystem::path icons = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
  // The new tray is made before the old one is replaced: on failure the existing tray and its
  // observer stay as they were.
  auto tray = gtk::Tray::create(config, fmt::format("{}.{}", identifier, config.id), icons,
                                [host = host_](const std::string& id) {
                                  if (App* a = host->app.load()) a->menu_event(id);
                                });
  if (!tray.ok()) return velk::Err{tray.error()};
  tray_ = std::move(tray).value();
  host_->tray = tray_.get();
  // The model may change from any thread; the menu follows on this one.
  MenuObserver observer;
  observer.item_changed = [host = host_](const MenuItem& item) {
    // Only the item's address and a share of the host are captured. The tray is looked up when the
    // closure runs, so it may have been replaced or removed since the change.
    gtk::run_on_main(*host, [host, key = &item] {
      if (host->tray) host->tray->item_changed(key);
    });
  };
  observer.menu_changed = [host = host_](const Menu& menu) {
    gtk::run_on_main(*host, [host, key = &menu] {
      if (host->tray) host->tray->menu_changed(key);
    });
  };
  set_menu_observer(std::move(observer));
  return {};
}

velk::Result<void> GtkBackend::register_panel_class(const PanelClass& panel_class) {
  // Registering a name again replaces the class that later make_panel calls find under it.
  panel_classes_[panel_class.name] = panel_class;
  return {};
}

// Turns an existing window into a borderless panel that stays out of the task bar and pager and is
// present on all workspaces. An unknown label or class is refused before the window is touched.
velk::Result<void> GtkBackend::make_panel(const std::string& label, const std::string& panel_class, int level) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  auto cls = panel_classes_.find(panel_class);
  if (cls == panel_classes_.end()) return velk::Err{fmt::format("panel class `{}` is not registered", panel_class)};
  GtkWindow* w = view->window();
  // The kind of window can only change while it is off screen.
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(w));
  if (shown) gtk_widget_hide(GTK_WIDGET(w));
  // Level 25 without the keyboard gives a dock window; the same level with can_become_key, or
  // level 23, gives a utility window.
  const bool over_menu_bar = level >= kMenuBarLevel && !cls->second.can_become_key;
  gtk_window_set_type_hint(w, over_menu_bar ? GDK_WINDOW_TYPE_HINT_DOCK : GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_keep_above(w, level > 0);
  gtk_window_stick(w);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_accept_focus(w, cls->second.can_become_key);
  view->panel = cls->second;
  // Shown again only if it was visible before, and without taking the keyboard even when the class
  // allows it.
  if (shown) bring_forward(w);
  return {};
}

velk::Result<void> GtkBackend::set_frame(const std::string& label, const Frame& frame) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  auto x = coordinate(frame.x);
  auto y = coordinate(frame.y);
  auto width = coordinate(frame.width);
  auto height = coordinate(frame.height);
  // All four numbers are checked before the window is touched, so a bad one leaves the frame
  // unchanged.
  for (const auto* r : {&x, &y, &width, &height})
    if (!r->ok()) return velk::Err{r->error()};
  GtkWindow* w = view->window();
  // GTK takes no window smaller than one pixel.
  const int wide = std::max(1, width.value()), high = std::max(1, height.value());
  // GTK sizes a non-resizable window by what its content requests and ignores a resize, so the
  // size is asked for through the web view.
  if (!gtk_window_get_resizable(w)) gtk_widget_set_size_request(GTK_WIDGET(view->view()), wide, high);
  gtk_window_set_default_size(w, wide, high);
  gtk_window_resize(w, wide, high);
  gtk_window_move(w, x.value(), y.value());
  return {};
}

velk::Result<void> GtkBackend::order_front(const std::string& label) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  bring_forward(view->window());
  return {};
}

velk::Result<void> GtkBackend::set_ignores_pointer(const std::string& label, bool ignores) {
  VELK_TRY_ASSIGN(gtk::PageView * view, view_of(label));
  // The input shape: empty lets every click through to what lies beneath;
  // none gives the whole window the pointer again.
  GtkWidget* w = GTK_WIDGET(view->window());
  if (ignores) {
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(w, nothing);
    cairo_region_destroy(nothing);
  } else {
    gtk_widget_input_shape_combine_region(w, nullptr);
  }
  return {};
}

// X11 has no way to keep a window out of captures: any client may read the
// screen's pixels. Wayland compositors keep their own rules. Nothing to do.
velk::Result<void> GtkBackend::set_in_captures(const std::string& label, bool) {
  // The look-up is made only so that an unknown label is still an error.
  VELK_TRY(view_of(label));
  return {};
}

// Success means the event was queued, not that the page got it. The label is checked at once under
// the lock, then copies of the strings go to the main loop, where a view that has gone by then
// drops the event silently.
velk::Result<void> GtkBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  {
    std::lock_guard lock(labels_mu_);
    if (!labels_.count(label)) return velk::Err{fmt::format("window not found: {}", label)};
  }
  gtk::run_on_main(*host_, [host = host_, label, event, payload] {
    auto it = host->views.find(label);
    if (it != host->views.end()) it->second->deliver(event, payload);
  });
  return {};
}

// Work queued before the loop started is drained first. Each iteration then sleeps until GLib has
// something to dispatch, and the exit flag is looked at only between iterations, so a request to
// exit needs an event, such as the one wake adds, to be noticed.
void GtkBackend::run_loop(App& app) {
  app.drain_main_queue();
  while (!app.exit_requested()) g_main_context_iteration(nullptr, TRUE);
}

void GtkBackend::wake() {
  // Many wakes collapse into one: while a drain is already scheduled, the flag is set and nothing
  // more is added.
  if (host_->drain_pending.exchange(true)) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& host = *static_cast<std::shared_ptr<gtk::Host>*>(data);
        // Cleared before the drain: a wake that arrives during it then schedules another pass,
        // whereas clearing afterwards could lose work queued near the end.
        host->drain_pending = false;
        if (App* app = host->app.load()) app->drain_main_queue();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<gtk::Host>(host_),
      [](gpointer data) { delete static_cast<std::shared_ptr<gtk::Host>*>(data); });
}

}  // namespace tk
