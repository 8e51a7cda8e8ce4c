/*
 * Keeps the application's records and moves work to the main thread while the backend does the
 * drawing. A typical window operation looks up the label, posts itself to the main-thread queue
 * when called elsewhere, calls the backend and then updates the record, so a backend failure
 * leaves the record as it was. Page calls enter through invoke, pass the access check in
 * dispatch_call and end in a registered operation or the dispatcher. run sets the order: windows,
 * setup, Ready, the backend's loop, closing the queue, Exit. Queue, window records, panel classes
 * and teardown list each have their own mutex.
 */
#include "toolkit/app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace tk {
namespace {

std::atomic<App*> g_process{nullptr};

// Allocated once and never freed, like the hook below, so a panic during static destruction still
// finds a live mutex.
std::mutex& panic_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<void(const std::string&)>& panic_hook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

}  // namespace

// Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw.
std::string to_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

[[noreturn]] void panic(const std::string& message) {
  velk::log_line(message);
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and run after it is released, so a hook may itself call
    // set_panic_hook without deadlocking.
    std::lock_guard lock(panic_mutex());
    hook = panic_hook();
  }
  if (hook) hook(message);
  // _Exit runs no destructors and no atexit handlers and need not flush stdio, so open output
  // streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(101);
}

std::function<void(const std::string&)> set_panic_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(panic_mutex());
  return std::exchange(panic_hook(), std::move(hook));
}

App::App(AppContext context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      main_thread_(std::this_thread::get_id()),
      runtime_(std::make_unique<Runtime>()) {
  // Comes last, when every member including the runtime exists, because the backend may keep the
  // reference it gets here.
  backend_->attach(*this);
}

// Takes one entry at a time and runs it with the lock released, so teardown work may call
// on_teardown; an entry added that way runs next. This happens in the destructor's body, before
// any member is destroyed, so the work can still use the backend, the queue and the window
// records.
App::~App() {
  for (;;) {
    velk::OnceFn<void()> work;
    {
      std::lock_guard lock(teardown_mu_);
      if (teardown_.empty()) break;
      work = std::move(teardown_.back());
      teardown_.pop_back();
    }
    work();
  }
}

void App::on_teardown(velk::OnceFn<void()> work) {
  std::lock_guard lock(teardown_mu_);
  teardown_.push_back(std::move(work));
}

size_t App::teardown_entries() const {
  std::lock_guard lock(teardown_mu_);
  return teardown_.size();
}

App* App::process() { return g_process.load(); }
void App::set_process(App* app) { g_process.store(app); }

// Hands out a shared copy: a caller keeps its clock alive even when set_clock swaps in another.
std::shared_ptr<velk::Clock> App::clock() const { return *clock_.lock(); }

void App::set_clock(std::shared_ptr<velk::Clock> clock) { *clock_.lock() = std::move(clock); }

// Success means the work is queued, not that it has run. It is queued even when the caller is
// already on the main thread, so it never runs inside this call.
velk::Result<void> App::post_to_main(velk::OnceFn<void()> work) {
  {
    std::lock_guard lock(queue_mu_);
    // Tested under the same lock with which run closes and clears the queue, so no work can slip
    // in after the clearing and stay there unrun.
    if (queue_closed_) return velk::Err{"the event loop is closed"};
    queue_.push_back(std::move(work));
  }
  // Both signals are needed: a loop may sleep in wait_for_main_work or in the backend's own wait.
  queue_cv_.notify_one();
  backend_->wake();
  return {};
}

// Runs work in the order it was posted, with the lock released around each item so that the item
// can post more. Work posted meanwhile is picked up in the same call, which returns once it finds
// the queue empty.
void App::drain_main_queue() {
  for (;;) {
    velk::OnceFn<void()> work;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void App::wait_for_main_work(std::chrono::milliseconds at_most) {
  std::unique_lock lock(queue_mu_);
  // Returns at once when work is already queued or exit was asked. It reports nothing about why it
  // woke, so after a timeout the caller has to look at the queue and the exit flag itself.
  queue_cv_.wait_for(lock, at_most, [&] { return !queue_.empty() || exit_requested_.load(); });
}

// Refused off the main thread instead of posted, unlike show and its neighbours, so success here
// means that the backend made the window and its record exists.
velk::Result<void> App::create_window(WindowConfig config) {
  if (config.label.empty()) return velk::Err{"a window needs a label"};
  {
    std::lock_guard lock(windows_mu_);
    if (windows_.count(config.label))
      return velk::Err{fmt::format("a window with label `{}` already exists", config.label)};
  }
  if (!on_main_thread()) return velk::Err{"windows are created on the main thread"};
  // The record is added after the backend succeeds, so a failed creation leaves the label free for
  // another try. The lock is not held during this call, and a window event that arrives within it
  // finds no record to update.
  VELK_TRY(backend_->create_window(config));
  WindowInfo info;
  info.config = config;
  info.url = config.url;
  info.visible = config.visible;
  // A hidden window cannot hold the focus: visible = false with focused = true in the config gives
  // a record with focused = false.
  info.focused = config.visible && config.focused;
  info.width = config.width;
  info.height = config.height;
  std::lock_guard lock(windows_mu_);
  windows_.emplace(config.label, std::move(info));
  return {};
}

bool App::has_window(const std::string& label) const {
  std::lock_guard lock(windows_mu_);
  return windows_.count(label) > 0;
}

// Returns a copy taken under the lock; later changes to the window do not show in it.
std::optional<WindowInfo> App::window(const std::string& label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// A snapshot in label order, which lets emit call the backend for each label without holding the
// lock.
std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(windows_mu_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

// Runs `change` with windows_mu_ held. The mutex is not recursive, so `change` must not call
// has_window, window or anything else that locks it. An unknown label is ignored.
void App::apply_window(const std::string& label, const std::function<void(WindowInfo&)>& change) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) change(it->second);
}

namespace {
velk::Result<void> no_window(const std::string& label) { return velk::Err{fmt::format("window not found: {}", label)}; }
}  // namespace

velk::Result<void> App::show(const std::string& label) {
  // Checked on the calling thread, so an unknown label is reported to the caller at once, even
  // when the rest is posted. From another thread, success means queued; the posted call checks
  // again and its result is dropped. The operations below follow the same pattern.
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label] { (void)show(label); });
  VELK_TRY(backend_->show(label));
  {
    // The focus is cleared everywhere first, so one record at most has it. The inner scope
    // releases the lock before apply_window takes it again.
    std::lock_guard lock(windows_mu_);
    for (auto& [l, w] : windows_) w.focused = false;
  }
  apply_window(label, [](WindowInfo& w) {
    w.visible = true;
    w.minimized = false;
    w.focused = true;
  });
  return {};
}

velk::Result<void> App::focus(const std::string& label) {
  auto w = window(label);
  if (!w) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label] { (void)focus(label); });
  // Focusing a hidden or minimized window succeeds without doing anything; show is the call that
  // brings it back.
  if (!w->visible || w->minimized) return {};
  VELK_TRY(backend_->focus(label));
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [l, other] : windows_) other.focused = false;
  }
  apply_window(label, [](WindowInfo& info) { info.focused = true; });
  // Set here and nowhere else, and never reset: neither show nor a Focused event from the backend
  // marks the app as activated.
  activated_ = true;
  return {};
}

velk::Result<void> App::hide(const std::string& label) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label] { (void)hide(label); });
  VELK_TRY(backend_->hide(label));
  // No other window's record gains the focus here; that waits for a Focused event or another call.
  // The minimized mark is left as it is.
  apply_window(label, [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
  });
  return {};
}

velk::Result<void> App::navigate(const std::string& label, const std::string& url) {
  if (!has_window(label)) return no_window(label);
  // The lambda copies label and url, since the caller's strings may be gone by the time the queue
  // reaches it.
  if (!on_main_thread()) return post_to_main([this, label, url] { (void)navigate(label, url); });
  VELK_TRY(backend_->navigate(label, url));
  apply_window(label, [&](WindowInfo& w) { w.url = url; });
  return {};
}

velk::Result<void> App::set_position(const std::string& label, double x, double y) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label, x, y] { (void)set_position(label, x, y); });
  VELK_TRY(backend_->set_position(label, x, y));
  apply_window(label, [&](WindowInfo& w) {
    w.x = x;
    w.y = y;
  });
  return {};
}

velk::Result<void> App::toggle_maximized(const std::string& label) {
  auto w = window(label);
  if (!w) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label] { (void)toggle_maximized(label); });
  // The target comes from the snapshot read in this call. A posted toggle reads it afresh on the
  // main thread, so two posted in a row go from false to true and back to false instead of both
  // asking for true.
  VELK_TRY(backend_->set_maximized(label, !w->maximized));
  apply_window(label, [&](WindowInfo& info) { info.maximized = !w->maximized; });
  return {};
}

velk::Result<void> App::set_accessory_policy() {
  if (!on_main_thread()) return {};
  return backend_->set_accessory_policy();
}

velk::Result<void> App::register_panel_class(const PanelClass& panel_class) {
  if (panel_class.name.empty()) return velk::Err{"a panel class needs a name"};
  // Held across the backend's call, so that two panels made at once register
  // the class once.
  std::lock_guard lock(panel_classes_mu_);
  // A known name succeeds without reaching the backend, even when the rest of the class differs
  // from the first registration.
  if (std::find(panel_classes_.begin(), panel_classes_.end(), panel_class.name) != panel_classes_.end()) return {};
  VELK_TRY(backend_->register_panel_class(panel_class));
  // Noted after the backend accepts the class, so a failed registration can be tried again.
  panel_classes_.push_back(panel_class.name);
  return {};
}

velk::Result<void> App::make_panel(const std::string& label, const std::string& panel_class, int level) {
  if (!has_window(label)) return no_window(label);
  {
    // Looked up before any posting, so a caller on another thread hears about an unregistered
    // class directly. The class must therefore be registered before this call is made, not just
    // before it runs.
    std::lock_guard lock(panel_classes_mu_);
    if (std::find(panel_classes_.begin(), panel_classes_.end(), panel_class) == panel_classes_.end())
      return velk::Err{fmt::format("panel class `{}` is not registered", panel_class)};
  }
  if (!on_main_thread()) {
    return post_to_main([this, label, panel_class, level] { (void)make_panel(label, panel_class, level); });
  }
  VELK_TRY(backend_->make_panel(label, panel_class, level));
  apply_window(label, [&](WindowInfo& w) {
    w.panel_class = panel_class;
    w.level = level;
    // Mirrors the backend's contract that a new panel is left out of captures. A
    // set_in_captures(label, true) made before this is undone, so it has to come after.
    w.in_captures = false;
  });
  return {};
}

velk::Result<void> App::set_frame(const std::string& label, const Frame& frame) {
  for (double v : {frame.x, frame.y, frame.width, frame.height}) {
    // Needed besides the size test below, because NaN < 0 is false and a NaN width would pass it.
    // Negative x and y are accepted, and so is a size of 0.
    if (!std::isfinite(v)) return velk::Err{"a frame needs finite values"};
  }
  if (frame.width < 0 || frame.height < 0) return velk::Err{"a frame cannot have a negative size"};
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label, frame] { (void)set_frame(label, frame); });
  VELK_TRY(backend_->set_frame(label, frame));
  apply_window(label, [&](WindowInfo& w) {
    w.x = frame.x;
    w.y = frame.y;
    w.width = frame.width;
    w.height = frame.height;
  });
  return {};
}

velk::Result<void> App::order_front(const std::string& label) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label] { (void)order_front(label); });
  VELK_TRY(backend_->order_front(label));
  // The focused mark is left alone, unlike in show, because this call does not take the keyboard.
  apply_window(label, [](WindowInfo& w) {
    w.visible = true;
    w.minimized = false;
  });
  return {};
}

velk::Result<void> App::set_ignores_pointer(const std::string& label, bool ignores) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label, ignores] { (void)set_ignores_pointer(label, ignores); });
  VELK_TRY(backend_->set_ignores_pointer(label, ignores));
  apply_window(label, [&](WindowInfo& w) { w.ignores_pointer = ignores; });
  return {};
}

velk::Result<void> App::set_in_captures(const std::string& label, bool shown) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) return post_to_main([this, label, shown] { (void)set_in_captures(label, shown); });
  VELK_TRY(backend_->set_in_captures(label, shown));
  apply_window(label, [&](WindowInfo& w) { w.in_captures = shown; });
  return {};
}

velk::Result<void> App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (!has_window(label)) return no_window(label);
  return backend_->emit(label, event, to_text(payload));
}

// Serializes the payload once for all windows. A failing window does not stop the rest, and the
// first error is the one returned: if b and c fail among a, b and c, the caller gets b's. With no
// windows it succeeds.
velk::Result<void> App::emit(const std::string& event, const Json& payload) {
  const std::string text = to_text(payload);
  velk::Result<void> result;
  for (const auto& label : window_labels()) {
    auto r = backend_->emit(label, event, text);
    if (!r.ok() && result.ok()) result = r;
  }
  return result;
}

std::vector<std::type_index> App::state_order() const { return states_.lock()->order; }

velk::Result<void> App::set_tray(TrayConfig config) {
  if (!on_main_thread()) return velk::Err{"the tray is made on the main thread"};
  // menu_event uses the menu without testing it, so a tray without one must never be stored.
  if (!config.menu) return velk::Err{"a tray needs a menu"};
  VELK_TRY(backend_->set_tray(config));
  tray_ = std::move(config);
  return {};
}

void App::register_operation(std::string name, Operation operation) {
  // A second registration under the same name replaces the first. The map has no lock and
  // dispatch_call reads it on the main thread, so registration must not run at the same time as
  // calls.
  operations_[std::move(name)] = std::move(operation);
}

bool App::has_operation(std::string_view name) const { return operations_.find(name) != operations_.end(); }

void App::invoke(Invoke call, Reply reply) {
  // Calls are judged and dispatched on the main thread; from elsewhere they
  // go there first.
  if (!on_main_thread()) {
    auto moved = std::make_shared<std::pair<Invoke, Reply>>(std::move(call), std::move(reply));
    // The pair is shared so that this frame can still reach the reply when the queue refuses the
    // work; the page then gets the queue's error.
    auto posted = post_to_main([this, moved] { invoke(std::move(moved->first), std::move(moved->second)); });
    if (!posted.ok() && moved->second) moved->second(velk::Err{posted.error()});
    return;
  }
  // Copied because `call` is moved into dispatch_call and the failure text still needs the name.
  const std::string name = call.name;
  // Whatever the handler does, the page gets one answer: the handler's, or
  // the failure's when it threw before answering.
  auto slot = std::make_shared<Reply>(std::move(reply));
  // The wrapper and the catch block share the slot, so a failure can still be answered after
  // dispatch_call has moved the wrapper into an operation. The catch block covers what is thrown
  // before dispatch_call returns, not work that a handler leaves for later.
  Reply once = [slot](Answer a) {
    if (*slot) (*slot)(std::move(a));
  };
  try {
    dispatch_call(std::move(call), once);
  } catch (...) {
    const auto message = velk::exception_text(std::current_exception());
    if (*slot) {
      (*slot)(velk::Err{message ? fmt::format("{}: command {} panicked with message {}", kDidNotFinish, name,
                                              velk::text::debug_quoted(*message))
                                : fmt::format("{}: command {} panicked", kDidNotFinish, name)});
    }
  }
}

// Sorts a call by its name. The access check comes before any lookup, so a page without permission
// gets the ACL answer whether or not the command exists. Names starting with "plugin:" go to the
// registered operations and never fall through to the dispatcher; other names go to the
// dispatcher.
void App::dispatch_call(Invoke call, Reply& reply) {
  const std::string name = call.name;
  std::vector<Grant> grants;
  // The channel fetch skips the access check, so it goes on with an empty list of grants even when
  // there are no rules.
  if (name != kChannelFetch) {
    auto allowed = context_.rules ? check_access(*context_.rules, name, call.label, call.page_url) : std::nullopt;
    if (!allowed) return reply(velk::Err{fmt::format("Command {} not allowed by ACL", name)});
    grants = std::move(*allowed);
  }
  if (name.starts_with("plugin:")) {
    auto it = operations_.find(name);
    if (it == operations_.end()) return reply(velk::Err{fmt::format("{} is not implemented in this build", name)});
    // `call` and `grants` are locals passed by reference, so an operation that finishes later must
    // copy what it needs. The reply is moved in and may be kept.
    return it->second(*this, call, grants, std::move(reply));
  }
  if (handlers_.dispatcher && handlers_.dispatcher(*this, call, reply)) return;
  reply(velk::Err{fmt::format("Command {} not found", name)});
}

void App::menu_event(const std::string& item_id) {
  if (!tray_) return;
  if (auto item = tray_->menu->find(item_id)) {
    // A disabled item is dropped before the handler. An id that the menu does not know skips this
    // block and still reaches the handler.
    if (!item->enabled()) return;
    if (item->kind() == MenuItem::Kind::Check) (void)item->set_checked(!item->checked());
  }
  if (tray_->on_menu_event) tray_->on_menu_event(*this, item_id);
}

void App::window_event(const std::string& label, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::Focused: {
      std::lock_guard lock(windows_mu_);
      // One pass sets the named window and clears the others; an unknown label leaves all of them
      // unfocused. The lock ends with this case, so the handler below may query windows.
      for (auto& [l, w] : windows_) w.focused = l == label;
      break;
    }
    case WindowEvent::Kind::Blurred: apply_window(label, [](WindowInfo& w) { w.focused = false; }); break;
    case WindowEvent::Kind::Moved:
      apply_window(label, [&](WindowInfo& w) {
        w.x = event.x;
        w.y = event.y;
      });
      break;
    case WindowEvent::Kind::Resized:
      apply_window(label, [&](WindowInfo& w) {
        w.width = event.width;
        w.height = event.height;
      });
      break;
    // The record stays as it is; what a close request leads to is left to the handler.
    case WindowEvent::Kind::CloseRequested: break;
  }
  if (handlers_.window_event) handlers_.window_event(*this, label, event);
}

void App::run_event(const RunEvent& event) {
  if (handlers_.run_event) handlers_.run_event(*this, event);
}

std::optional<std::filesystem::path> App::app_data_dir() const { return platform::app_data_dir(context_.identifier); }

void App::exit(int status) {
  // The status is stored before the flag, so a thread that sees the flag also sees the status. Of
  // several calls before the loop ends, the last status counts.
  exit_status_ = status;
  exit_requested_ = true;
  queue_cv_.notify_all();
  backend_->wake();
}

int App::run(Handlers handlers) {
  // The thread that runs the loop becomes the main thread, whichever one built the handle. This
  // has to precede create_window, which refuses other threads.
  main_thread_ = std::this_thread::get_id();
  // Keeps a dispatcher given earlier through set_dispatcher when `handlers` brings none; the
  // assignment below would otherwise erase it. The other handlers are replaced even when empty.
  if (!handlers.dispatcher) handlers.dispatcher = std::move(handlers_.dispatcher);
  handlers_ = std::move(handlers);
  // Windows come before setup, so setup can already find them by label.
  for (const auto& w : context_.windows) {
    if (auto r = create_window(w); !r.ok()) panic("error while creating window " + w.label + ": " + r.error());
  }
  if (handlers_.setup) {
    if (auto r = handlers_.setup(*this); !r.ok()) panic("Failed to setup app: " + r.error());
  }
  run_event(RunEvent{RunEvent::Kind::Ready, {}, 0});
  backend_->run_loop(*this);
  {
    std::lock_guard lock(queue_mu_);
    // Closing and clearing under one lock drops the work that has not run and makes later posts
    // fail with an error.
    queue_closed_ = true;
    queue_.clear();
  }
  // Read once, so the Exit event and the return value agree even if the Exit handler calls exit
  // with another status.
  const int status = exit_status_.load();
  run_event(RunEvent{RunEvent::Kind::Exit, {}, status});
  return status;
}

}  // namespace tk
