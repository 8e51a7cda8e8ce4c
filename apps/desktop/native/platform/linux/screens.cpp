#include "platform/screens.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::vector<Screen> built_in() {
  // The menu bar takes the top 37 points.
  return {Screen{"Built-in Display", 0, 0, 1512, 982, 0, 37, 1512, 945, 2}};
}

using Observer = std::shared_ptr<const std::function<void()>>;

struct Scene {
  std::mutex mu;
  std::vector<Screen> screens = built_in();
  std::optional<size_t> main = 0;
  Point pointer;
  uint64_t next_observer = 1;
  std::map<uint64_t, Observer> observers;
  std::shared_ptr<const ScreensSource> source;
};

Scene& scene() {
  static auto* s = new Scene;
  return *s;
}

void notify() {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(scene().mu);
    for (const auto& [id, o] : scene().observers) observers.push_back(o);
  }
  for (const auto& o : observers) (*o)();
}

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

void screens_changed() { notify(); }

uint64_t observe_screen_changes(std::function<void()> changed) {
  std::lock_guard lock(scene().mu);
  const uint64_t id = scene().next_observer++;
  scene().observers.emplace(id, std::make_shared<const std::function<void()>>(std::move(changed)));
  return id;
}

void remove_screen_observer(uint64_t id) {
  std::lock_guard lock(scene().mu);
  scene().observers.erase(id);
}

void stand_in::set_screens(std::vector<Screen> screens) {
  {
    std::lock_guard lock(scene().mu);
    scene().screens = std::move(screens);
    scene().main = 0;
  }
  notify();
}

void stand_in::set_main_screen(std::optional<size_t> index) {
  std::lock_guard lock(scene().mu);
  scene().main = index;
}

void stand_in::set_pointer(Point at) {
  std::lock_guard lock(scene().mu);
  scene().pointer = at;
}

void stand_in::notify_screen_change() { notify(); }

size_t stand_in::screen_observers() {
  std::lock_guard lock(scene().mu);
  return scene().observers.size();
}

void stand_in::reset_screens() {
  std::lock_guard lock(scene().mu);
  scene().screens = built_in();
  scene().main = 0;
  scene().pointer = {};
}

}  // namespace platform

#include <atomic>

#include "platform/linux/stand_in/screens.h"

namespace platform {
namespace {

std::atomic<bool> g_pointer_fails{false};
std::atomic<bool> g_list_fails{false};

}  // namespace

void stand_in::fail_pointer_event(bool on) { g_pointer_fails = on; }
void stand_in::fail_display_list(bool on) { g_list_fails = on; }

std::optional<Point> event_pointer() {
  if (g_pointer_fails) return std::nullopt;
  return pointer();
}

std::optional<std::vector<DisplayBounds>> active_display_bounds() {
  if (g_list_fails) return std::nullopt;
  std::vector<DisplayBounds> out;
  for (const auto& s : screens()) out.push_back({s.x, s.y, s.width, s.height});
  return out;
}

DisplayBounds main_display_bounds() {
  const auto all = screens();
  if (all.empty()) return {};
  return {all[0].x, all[0].y, all[0].width, all[0].height};
}

}  // namespace platform
