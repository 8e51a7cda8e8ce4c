/*
 * Holds the rows of a menu and the live state of its items, and tells one process-wide observer
 * about each successful change. A change is checked and written first, with the object's own mutex
 * held for the write, and the observer hook runs after that mutex is released. The hook itself is
 * copied out under a separate lock, so neither lock is held while it runs and it may read the item
 * or the menu back. A refused change returns an error and notifies no one.
 */
#include "toolkit/menu.h"

#include <algorithm>

namespace tk {
namespace {

// Allocated once and never freed, like the observer below, so a thread that still changes a menu
// while the process exits finds both alive.
std::mutex& observer_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
MenuObserver& observer() {
  static auto* o = new MenuObserver;
  return *o;
}

void item_changed(const MenuItem& item) {
  std::function<void(const MenuItem&)> f;
  {
    std::lock_guard lock(observer_mutex());
    f = observer().item_changed;
  }
  // A hook that was never set is an empty function, so changes made before then go unreported.
  if (f) f(item);
}

void menu_changed(const Menu& menu) {
  std::function<void(const Menu&)> f;
  {
    std::lock_guard lock(observer_mutex());
    f = observer().menu_changed;
  }
  if (f) f(menu);
}

}  // namespace

void set_menu_observer(MenuObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

MenuItem::MenuItem(Kind kind, std::string id, std::string text, bool enabled, bool checked)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)), enabled_(enabled), checked_(checked) {}

std::shared_ptr<MenuItem> MenuItem::plain(std::string id, std::string text, bool enabled) {
  return std::shared_ptr<MenuItem>(new MenuItem(Kind::Plain, std::move(id), std::move(text), enabled, false));
}
std::shared_ptr<MenuItem> MenuItem::check(std::string id, std::string text, bool enabled, bool checked) {
  return std::shared_ptr<MenuItem>(new MenuItem(Kind::Check, std::move(id), std::move(text), enabled, checked));
}
std::shared_ptr<MenuItem> MenuItem::separator() {
  return std::shared_ptr<MenuItem>(new MenuItem(Kind::Separator, "", "", false, false));
}

std::string MenuItem::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
bool MenuItem::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}
bool MenuItem::checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

velk::Result<void> MenuItem::set_text(std::string text) {
  // kind_ is const, so it can be read without the lock.
  if (kind_ == Kind::Separator) return velk::Err{"a separator has no text"};
  {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // Must stay outside the locked block: mu_ is not recursive, and a hook that calls text() would
  // lock it again. Setting the same text twice notifies twice, as the old value is not compared.
  item_changed(*this);
  return {};
}

velk::Result<void> MenuItem::set_enabled(bool on) {
  if (kind_ == Kind::Separator) return velk::Err{"a separator cannot be enabled"};
  {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  item_changed(*this);
  return {};
}

velk::Result<void> MenuItem::set_checked(bool on) {
  if (kind_ != Kind::Check) return velk::Err{"menu item " + id_ + " has no check mark"};
  {
    std::lock_guard lock(mu_);
    checked_ = on;
  }
  item_changed(*this);
  return {};
}

Menu::Menu(Items items) : items_(std::move(items)) {}

Menu::Items Menu::items() const {
  // The caller gets a copy of the list and can walk it without the lock, but the pointers in it
  // still lead to the live items.
  std::lock_guard lock(mu_);
  return items_;
}

velk::Result<void> Menu::insert(std::shared_ptr<MenuItem> item, size_t index) {
  {
    std::lock_guard lock(mu_);
    // An index equal to the size appends: with 3 rows, 0 to 3 are valid and 4 is refused.
    if (index > items_.size()) return velk::Err{"menu index out of range"};
    // Compares pointers, not ids, so two different items with the same id can both be inserted.
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) return velk::Err{"the item is already in the menu"};
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  }
  menu_changed(*this);
  return {};
}

velk::Result<void> Menu::remove(const MenuItem& item) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.get() == &item; });
    if (it == items_.end()) return velk::Err{"the item is not in the menu"};
    items_.erase(it);
  }
  menu_changed(*this);
  return {};
}

std::shared_ptr<MenuItem> Menu::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  // Separators are passed over whatever id is asked for. The first match in row order wins, and no
  // match gives a null pointer.
  for (const auto& i : items_)
    if (i->kind() != MenuItem::Kind::Separator && i->id() == id) return i;
  return nullptr;
}

}  // namespace tk
