#pragma once
// The in-memory displays and pointer, which the stand-in's controls set.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screens.h"

namespace platform::world {

// One 1512×982 screen at scale 2 whose top 37 points are the menu bar.
std::vector<Screen> built_in_screens();

using ScreenObserver = std::shared_ptr<const std::function<void()>>;

struct Scene {
  std::mutex mu;
  std::vector<Screen> screens = built_in_screens();
  std::optional<size_t> main = 0;
  Point pointer;
  uint64_t next_observer = 1;
  std::map<uint64_t, ScreenObserver> observers;
  std::shared_ptr<const ScreensSource> source;
  std::atomic<bool> pointer_fails{false};
  std::atomic<bool> list_fails{false};
};

// Never destroyed: the pointer watcher may still ask at exit.
Scene& scene();
// Tells every observer, on the calling thread, outside the lock.
void notify_screen_observers();

}  // namespace platform::world
