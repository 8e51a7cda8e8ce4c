#pragma once
// The one application handle: windows by label, managed states, events to
// pages, the main-thread queue, the tray and the run loop. Backends (headless,
// GTK) do the drawing; the handle does the checks and keeps the records.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/command.h"
#include "toolkit/menu.h"
#include "toolkit/runtime.h"
#include "util/once_function.h"
#include "util/result.h"

namespace tk {

// The toolkit's own scheme, from which the panels load their pages.
inline constexpr std::string_view kAssetScheme = "velk";
inline constexpr std::string_view kAssetOrigin = "velk://localhost";

// Dumps JSON for a page; invalid UTF-8 is replaced, never thrown on.
std::string to_text(const Json& j);

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page the window opens with
  double width = 800;
  double height = 600;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool resizable = true;
  bool background_throttling = true;
  bool minimizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool transparent = false;          // the window and its web view draw nothing of their own
  bool accepts_first_mouse = false;  // a click on an inactive window reaches the page at once
};

// A rectangle in the desktop space: the top-left corner and the size, in
// logical points.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// A kind of panel: a window that can be clicked without bringing the app
// forward. Registered once per name.
struct PanelClass {
  std::string name;
  bool can_become_key = false;   // may take the keyboard
  bool can_become_main = false;
};

struct WindowInfo {
  WindowConfig config;
  std::string url;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  double x = 0, y = 0;  // outer position, logical points
  double width = 0, height = 0;  // inner size, logical points
  std::string panel_class;       // empty: an ordinary window
  int level = 0;                 // the window level; 0 is the normal one
  bool ignores_pointer = false;  // clicks pass through to what lies underneath
  bool in_captures = true;       // shown in screenshots, recordings and screen sharing
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Blurred, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  double x = 0, y = 0;           // Moved: the outer top-left corner, logical points
  double width = 0, height = 0;  // Resized: the inner size, logical points
};

struct RunEvent {
  enum class Kind { Ready, Opened, ExitRequested, Reopen, Exit };
  Kind kind = Kind::Ready;
  std::vector<std::string> urls;  // Opened
  int status = 0;                 // Exit
};

class App;

struct TrayConfig {
  std::string id;
  std::string icon_png;  // PNG bytes
  bool icon_as_template = false;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

// What a backend draws. Every call comes from the main thread, after the
// handle's own checks.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  // Called once by the handle that owns the backend, before anything else; a
  // backend that reports window events, menu clicks or pages' calls keeps it.
  virtual void attach(App& app) { (void)app; }
  virtual velk::Result<void> create_window(const WindowConfig& config) = 0;
  virtual velk::Result<void> show(const std::string& label) = 0;
  virtual velk::Result<void> focus(const std::string& label) = 0;
  virtual velk::Result<void> hide(const std::string& label) = 0;
  virtual velk::Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // (x, y): the outer top-left corner, logical points.
  virtual velk::Result<void> set_position(const std::string& label, double x, double y) = 0;
  virtual velk::Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  virtual velk::Result<void> set_accessory_policy() = 0;
  virtual velk::Result<void> set_tray(const TrayConfig& config) = 0;
  // Panels.
  virtual velk::Result<void> register_panel_class(const PanelClass& panel_class) = 0;
  // Makes the window a non-activating panel of a registered class at `level`:
  // floating, on every Space and over full-screen apps, left out of window
  // cycling, without shadow, not opaque and left out of captures.
  virtual velk::Result<void> make_panel(const std::string& label, const std::string& panel_class, int level) = 0;
  virtual velk::Result<void> set_frame(const std::string& label, const Frame& frame) = 0;
  // To the front without activating the app and without taking the keyboard.
  virtual velk::Result<void> order_front(const std::string& label) = 0;
  virtual velk::Result<void> set_ignores_pointer(const std::string& label, bool ignores) = 0;
  virtual velk::Result<void> set_in_captures(const std::string& label, bool shown) = 0;
  // May be called from any thread.
  virtual velk::Result<void> emit(const std::string& label, const std::string& event, const std::string& payload) = 0;
  // Runs `app.drain_main_queue()` whenever woken, until `app.exit_requested()`.
  virtual void run_loop(App& app) = 0;
  // Wakes the loop from any thread.
  virtual void wake() = 0;
};

struct AppContext {
  std::string identifier;  // the bundle identifier; names the app data folder
  std::string name;        // the product name
  std::string version;     // the running version
  std::vector<WindowConfig> windows;
  std::shared_ptr<const AccessRules> rules;  // none: every call is refused
};

class App;

// The application's handler for calls that passed the access check and are
// not the toolkit's own: answers false, without replying, for a name it does
// not know.
using Dispatcher = std::function<bool(App&, Invoke&, Reply&)>;
// A toolkit operation ("plugin:{facility}|{operation}").
using Operation = std::function<void(App&, const Invoke&, const std::vector<Grant>&, Reply)>;

struct Handlers {
  Dispatcher dispatcher;
  std::function<velk::Result<void>(App&)> setup;
  std::function<void(App&, const RunEvent&)> run_event;
  std::function<void(App&, const std::string& label, const WindowEvent&)> window_event;
};

class App {
 public:
  App(AppContext context, std::unique_ptr<Backend> backend);
  // Runs the teardown work first.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The process's handle, for code that is handed no handle (signal watcher,
  // intents). Set once by start-up.
  static App* process();
  static void set_process(App* app);

  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }
  const AppContext& context() const { return context_; }

  // Main thread.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  // Runs `work` on the main thread; refused once the loop has ended.
  velk::Result<void> post_to_main(velk::OnceFn<void()> work);
  // Runs what the main-thread queue holds; the backend's loop calls it.
  void drain_main_queue();
  // Waits (headless loops) until work is queued or exit was asked.
  void wait_for_main_work(std::chrono::milliseconds at_most);

  // Windows. Called off the main thread, the change is posted there.
  velk::Result<void> create_window(WindowConfig config);
  bool has_window(const std::string& label) const;
  std::optional<WindowInfo> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  velk::Result<void> show(const std::string& label);
  velk::Result<void> focus(const std::string& label);
  velk::Result<void> hide(const std::string& label);
  velk::Result<void> navigate(const std::string& label, const std::string& url);
  // Moves the outer top-left corner to (x, y), logical points.
  velk::Result<void> set_position(const std::string& label, double x, double y);
  velk::Result<void> toggle_maximized(const std::string& label);
  velk::Result<void> set_accessory_policy();

  // Panels. Registering is safe from any thread and happens once per name;
  // the rest follows the rule of the window operations above.
  velk::Result<void> register_panel_class(const PanelClass& panel_class);
  velk::Result<void> make_panel(const std::string& label, const std::string& panel_class, int level);
  // Refuses a frame with a value that is not finite or a negative size.
  velk::Result<void> set_frame(const std::string& label, const Frame& frame);
  velk::Result<void> order_front(const std::string& label);
  velk::Result<void> set_ignores_pointer(const std::string& label, bool ignores);
  velk::Result<void> set_in_captures(const std::string& label, bool shown);

  // Work that ends what reaches this handle from other threads or from the
  // system (watcher threads, observers); run, newest first, when the handle
  // is destroyed. The process's handle never is, so there they last.
  void on_teardown(velk::OnceFn<void()> work);
  bool activated() const { return activated_.load(); }

  // Events to pages; safe from any thread.
  velk::Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload);
  velk::Result<void> emit(const std::string& event, const Json& payload);

  // Managed states: one per type, registered once, in order.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mu_);
    auto [it, fresh] = states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    if (fresh) state_order_.emplace_back(typeid(T));
    return fresh;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  std::vector<std::type_index> state_order() const;

  // The command path (main thread): the access check, then the toolkit's
  // operation or the dispatcher; `reply` is called exactly once.
  void invoke(Invoke call, Reply reply);
  void set_dispatcher(Dispatcher dispatcher) { handlers_.dispatcher = std::move(dispatcher); }
  void register_operation(std::string name, Operation operation);
  bool has_operation(std::string_view name) const;
  const AccessRules* rules() const { return context_.rules.get(); }

  // The tray.
  velk::Result<void> set_tray(TrayConfig config);
  const TrayConfig* tray() const { return tray_ ? &*tray_ : nullptr; }
  // A click on a menu item (main thread): a check item flips its mark first.
  void menu_event(const std::string& item_id);

  // Events from the backend (main thread). A window event brings the
  // window's record up to date before the handler sees it.
  void window_event(const std::string& label, const WindowEvent& event);
  void run_event(const RunEvent& event);

  // The app data folder: ~/Library/Application Support/{identifier}.
  std::optional<std::filesystem::path> app_data_dir() const;

  // Ends the loop with `status`; safe from any thread.
  void exit(int status);
  bool exit_requested() const { return exit_requested_.load(); }

  // Creates the configured windows, runs setup, runs the loop, then the exit
  // event. Returns the exit status. A setup error is fatal.
  int run(Handlers handlers);

 private:
  void apply_window(const std::string& label, const std::function<void(WindowInfo&)>& change);

  AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::atomic<std::thread::id> main_thread_;
  Handlers handlers_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<velk::OnceFn<void()>> queue_;
  bool queue_closed_ = false;

  mutable std::mutex windows_mu_;
  std::map<std::string, WindowInfo> windows_;
  std::atomic<bool> activated_{false};

  mutable std::mutex states_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> state_order_;

  std::optional<TrayConfig> tray_;
  std::mutex panel_classes_mu_;
  std::vector<std::string> panel_classes_;
  std::mutex teardown_mu_;
  std::vector<velk::OnceFn<void()>> teardown_;
  std::map<std::string, Operation, std::less<>> operations_;

  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_status_{0};

  // Last, so that it goes first: its work reaches the backend, the windows,
  // the states and the queue above, and is joined before any of them goes.
  std::unique_ptr<Runtime> runtime_;
};

// A fatal error: prints the message, runs the panic hook, ends the process.
[[noreturn]] void panic(const std::string& message);
// Replaces the hook that `panic` runs; returns the previous one.
std::function<void(const std::string&)> set_panic_hook(std::function<void(const std::string&)> hook);

}  // namespace tk
