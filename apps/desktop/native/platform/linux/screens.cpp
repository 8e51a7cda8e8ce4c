/*
 * Answers for displays and the pointer from an installed source if there is one, else from the
 * in-memory scene. The scene's mutex is released before a source or an observer runs, so either
 * may call back into these functions. The two failure flags are atomics, read without that mutex.
 */
#include "platform/screens.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/linux/screens_world.h"

namespace platform {

std::vector<Screen> world::built_in_screens() {
  // 37 + 945 = 982: the second rectangle starts below the menu bar and ends at the screen's bottom
  // edge.
  return {Screen{"Built-in Display", 0, 0, 1512, 982, 0, 37, 1512, 945, 2}};
}

world::Scene& world::scene() {
  static auto* s = new Scene;
  return *s;
}

void world::notify_screen_observers() {
  std::vector<ScreenObserver> observers;
  {
    std::lock_guard lock(scene().mu);
    for (const auto& [id, o] : scene().observers) observers.push_back(o);
  }
  // The copied pointers keep each callback alive even if it is removed meanwhile, so an observer
  // may still run once after its removal.
  for (const auto& o : observers) (*o)();
}

namespace {

using world::scene;

// Called outside the lock: a source may take its own.
std::shared_ptr<const ScreensSource> source() {
  std::lock_guard lock(scene().mu);
  return scene().source;
}

}  // namespace

std::vector<Screen> screens() {
  if (auto s = source()) return s->screens();
  std::lock_guard lock(scene().mu);
  return scene().screens;
}

std::optional<Screen> main_screen() {
  if (auto s = source()) return s->main_screen();
  std::lock_guard lock(scene().mu);
  const auto& s = scene();
  // The index can outlive a change of the list: with one screen, a `main` of 1 gives nothing
  // instead of reading past the end.
  if (!s.main || *s.main >= s.screens.size()) return std::nullopt;
  return s.screens[*s.main];
}

Point pointer() {
  if (auto s = source()) return s->pointer();
  std::lock_guard lock(scene().mu);
  return scene().pointer;
}

void set_screens_source(std::optional<ScreensSource> from) {
  auto installed = from ? std::make_shared<const ScreensSource>(std::move(*from)) : nullptr;
  std::lock_guard lock(scene().mu);
  scene().source = std::move(installed);
}

void screens_changed() { world::notify_screen_observers(); }

uint64_t observe_screen_changes(std::function<void()> changed) {
  std::lock_guard lock(scene().mu);
  // Ids only count up, so a stale id can't remove a later observer.
  const uint64_t id = scene().next_observer++;
  scene().observers.emplace(id, std::make_shared<const std::function<void()>>(std::move(changed)));
  return id;
}

void remove_screen_observer(uint64_t id) {
  std::lock_guard lock(scene().mu);
  scene().observers.erase(id);
}

std::optional<Point> event_pointer() {
  if (scene().pointer_fails) return std::nullopt;
  return pointer();
}

std::optional<std::vector<DisplayBounds>> active_display_bounds() {
  if (scene().list_fails) return std::nullopt;
  std::vector<DisplayBounds> out;
  for (const auto& s : screens()) out.push_back({s.x, s.y, s.width, s.height});
  return out;
}

DisplayBounds main_display_bounds() {
  const auto all = screens();
  // Goes by list order, not by the scene's `main`; no screens gives a default DisplayBounds.
  if (all.empty()) return {};
  return {all[0].x, all[0].y, all[0].width, all[0].height};
}

}  // namespace platform
