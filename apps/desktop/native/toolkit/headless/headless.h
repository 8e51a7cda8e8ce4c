#pragma once
// The backend without a display: it keeps what would be drawn as records that
// tests read, and runs the main-thread queue as its loop.
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/app.h"

namespace tk {

class HeadlessBackend final : public Backend {
 public:
  struct Sent {
    std::string label;
    std::string event;
    std::string payload;  // JSON text
  };

  const char* name() const override { return "headless"; }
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
  void wake() override {}

  // For tests.
  std::vector<Sent> sent() const;
  void clear_sent();
  bool accessory() const { return accessory_; }
  bool has_tray() const { return has_tray_; }
  // Makes the next call of the named operation fail with `error`
  // ("create_window", "show", "focus", "hide", "navigate", "set_position",
  // "set_maximized", "set_tray", "emit" and the panel operations by name).
  void fail_next(std::string operation, std::string error);
  // The panel operations that reached the backend, in order, as
  // "{operation} {label}" ("register_panel_class {name}").
  std::vector<std::string> panel_calls() const;
  std::vector<PanelClass> panel_classes() const;

 private:
  velk::Result<void> take_failure(const std::string& operation);
  velk::Result<void> panel_call(const std::string& operation, const std::string& label);

  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> panel_calls_;
  std::vector<PanelClass> panel_classes_;
  bool accessory_ = false;
  bool has_tray_ = false;
};

}  // namespace tk
