/*
 * Answers the Backend calls without any window: they succeed and show nothing, and some leave a
 * trace that can be read back. fail_next queues an error for a named operation, and take_failure
 * hands it to the next call of that name before the call records anything. mu_ guards the queue
 * and the recorded lists, so they can be read from another thread while run_loop runs.
 */
#include "toolkit/headless/headless.h"

#include <algorithm>

namespace tk {

// Uses up the oldest failure queued for this operation. After fail_next with show/a, hide/b and
// show/c, the first show fails with a, the second with c and the third succeeds; b waits for a
// hide.
velk::Result<void> HeadlessBackend::take_failure(const std::string& operation) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == operation; });
  if (it == failures_.end()) return {};
  std::string error = it->second;
  failures_.erase(it);
  return velk::Err{error};
}

void HeadlessBackend::fail_next(std::string operation, std::string error) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(std::move(operation), std::move(error));
}

velk::Result<void> HeadlessBackend::create_window(const WindowConfig&) { return take_failure("create_window"); }
velk::Result<void> HeadlessBackend::show(const std::string&) { return take_failure("show"); }
velk::Result<void> HeadlessBackend::focus(const std::string&) { return take_failure("focus"); }
velk::Result<void> HeadlessBackend::hide(const std::string&) { return take_failure("hide"); }
velk::Result<void> HeadlessBackend::navigate(const std::string&, const std::string&) { return take_failure("navigate"); }
velk::Result<void> HeadlessBackend::set_position(const std::string&, double, double) { return take_failure("set_position"); }
velk::Result<void> HeadlessBackend::set_maximized(const std::string&, bool) { return take_failure("set_maximized"); }

// Does not look at the failure queue, so an error queued under this name stays there.
velk::Result<void> HeadlessBackend::set_accessory_policy() {
  accessory_ = true;
  return {};
}

velk::Result<void> HeadlessBackend::set_tray(const TrayConfig&) {
  VELK_TRY(take_failure("set_tray"));
  has_tray_ = true;
  return {};
}

velk::Result<void> HeadlessBackend::panel_call(const std::string& operation, const std::string& label) {
  // take_failure locks mu_ itself, so it runs before the lock below. A failing call leaves no
  // entry; one that succeeds reads like "make_panel main".
  VELK_TRY(take_failure(operation));
  std::lock_guard lock(mu_);
  panel_calls_.push_back(operation + " " + label);
  return {};
}

velk::Result<void> HeadlessBackend::register_panel_class(const PanelClass& panel_class) {
  VELK_TRY(panel_call("register_panel_class", panel_class.name));
  std::lock_guard lock(mu_);
  panel_classes_.push_back(panel_class);
  return {};
}

velk::Result<void> HeadlessBackend::make_panel(const std::string& label, const std::string&, int) {
  return panel_call("make_panel", label);
}
velk::Result<void> HeadlessBackend::set_frame(const std::string& label, const Frame&) { return panel_call("set_frame", label); }
velk::Result<void> HeadlessBackend::order_front(const std::string& label) { return panel_call("order_front", label); }
velk::Result<void> HeadlessBackend::set_ignores_pointer(const std::string& label, bool) {
  return panel_call("set_ignores_pointer", label);
}
velk::Result<void> HeadlessBackend::set_in_captures(const std::string& label, bool) {
  return panel_call("set_in_captures", label);
}

std::vector<std::string> HeadlessBackend::panel_calls() const {
  std::lock_guard lock(mu_);
  return panel_calls_;
}

std::vector<PanelClass> HeadlessBackend::panel_classes() const {
  std::lock_guard lock(mu_);
  return panel_classes_;
}

velk::Result<void> HeadlessBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  VELK_TRY(take_failure("emit"));
  std::lock_guard lock(mu_);
  // Recorded whatever the label: nothing here checks that such a window exists or may hear the
  // event.
  sent_.push_back({label, event, payload});
  return {};
}

void HeadlessBackend::run_loop(App& app) {
  // Exit is looked at before each drain, so work still queued when it is seen is not run here.
  while (!app.exit_requested()) {
    app.drain_main_queue();
    app.wait_for_main_work(std::chrono::milliseconds(100));
  }
}

std::vector<HeadlessBackend::Sent> HeadlessBackend::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void HeadlessBackend::clear_sent() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

}  // namespace tk
