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

#include "toolkit/backend.h"
#include "toolkit/command.h"
#include "toolkit/menu.h"
#include "toolkit/runtime.h"
#include "toolkit/window.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/once_function.h"
#include "util/result.h"

namespace tk {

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

  // The clock that timers, intervals and waits go by: the real one, unless a
  // test puts in its own before anything starts.
  std::shared_ptr<velk::Clock> clock() const;
  void set_clock(std::shared_ptr<velk::Clock> clock);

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
  // How much such work waits: what repeated calls keep for the handle's life.
  size_t teardown_entries() const;
  bool activated() const { return activated_.load(); }

  // Events to pages; safe from any thread.
  velk::Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload);
  velk::Result<void> emit(const std::string& event, const Json& payload);

  // Managed states: one per type, registered once, in order.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    auto states = states_.lock();
    auto [it, fresh] =
        states->by_type.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    if (fresh) states->order.emplace_back(typeid(T));
    return fresh;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.with([](const States& states) -> std::shared_ptr<T> {
      auto it = states.by_type.find(std::type_index(typeid(T)));
      return it == states.by_type.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    });
  }
  std::vector<std::type_index> state_order() const;

  // The command path: the access check, then the toolkit's operation or the
  // dispatcher; `reply` is called exactly once, also when the work throws.
  // A call made off the main thread is moved there first.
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

  // The app data folder of the identifier (platform/folders.h).
  std::optional<std::filesystem::path> app_data_dir() const;

  // Ends the loop with `status`; safe from any thread.
  void exit(int status);
  bool exit_requested() const { return exit_requested_.load(); }

  // Creates the configured windows, runs setup, runs the loop, then the exit
  // event. Returns the exit status. A setup error is fatal.
  int run(Handlers handlers);

 private:
  void dispatch_call(Invoke call, Reply& reply);
  void apply_window(const std::string& label, const std::function<void(WindowInfo&)>& change);

  AppContext context_;
  velk::Guarded<std::shared_ptr<velk::Clock>> clock_{velk::real_clock()};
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

  struct States {
    std::map<std::type_index, std::shared_ptr<void>> by_type;
    std::vector<std::type_index> order;
  };
  velk::Guarded<States> states_;

  std::optional<TrayConfig> tray_;
  std::mutex panel_classes_mu_;
  std::vector<std::string> panel_classes_;
  mutable std::mutex teardown_mu_;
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
