#pragma once
// The tray's menu model. Items are shared handles: the menu, the program's
// states and its commands all reach the same live item. A backend that shows
// the menu listens for changes through the observer.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace tk {

class MenuItem {
 public:
  enum class Kind { Plain, Check, Separator };

  static std::shared_ptr<MenuItem> plain(std::string id, std::string text, bool enabled);
  static std::shared_ptr<MenuItem> check(std::string id, std::string text, bool enabled, bool checked);
  static std::shared_ptr<MenuItem> separator();

  const std::string& id() const { return id_; }
  Kind kind() const { return kind_; }
  std::string text() const;
  bool enabled() const;
  bool checked() const;

  velk::Result<void> set_text(std::string text);
  velk::Result<void> set_enabled(bool on);
  velk::Result<void> set_checked(bool on);

 private:
  MenuItem(Kind kind, std::string id, std::string text, bool enabled, bool checked);
  const Kind kind_;
  const std::string id_;
  mutable std::mutex mu_;
  std::string text_;
  bool enabled_;
  bool checked_;
};

class Menu {
 public:
  using Items = std::vector<std::shared_ptr<MenuItem>>;

  explicit Menu(Items items);
  Items items() const;
  velk::Result<void> insert(std::shared_ptr<MenuItem> item, size_t index);
  velk::Result<void> remove(const MenuItem& item);
  std::shared_ptr<MenuItem> find(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  Items items_;
};

// Called after an item's text, enabled state or mark changed, and after a
// menu's rows changed. Backends that draw menus set these once.
struct MenuObserver {
  std::function<void(const MenuItem&)> item_changed;
  std::function<void(const Menu&)> menu_changed;
};
void set_menu_observer(MenuObserver observer);

}  // namespace tk
