#include "platform/screens.h"

#include <mutex>

namespace platform {
namespace {

std::vector<Screen> built_in() {
  // The menu bar takes the top 37 points.
  return {Screen{"Built-in Display", 0, 0, 1512, 982, 0, 37, 1512, 945, 2}};
}

struct Scene {
  std::mutex mu;
  std::vector<Screen> screens = built_in();
  Point pointer;
};

Scene& scene() {
  static auto* s = new Scene;
  return *s;
}

}  // namespace

std::vector<Screen> screens() {
  std::lock_guard lock(scene().mu);
  return scene().screens;
}

Point pointer() {
  std::lock_guard lock(scene().mu);
  return scene().pointer;
}

void stand_in::set_screens(std::vector<Screen> screens) {
  std::lock_guard lock(scene().mu);
  scene().screens = std::move(screens);
}

void stand_in::set_pointer(Point at) {
  std::lock_guard lock(scene().mu);
  scene().pointer = at;
}

void stand_in::reset_screens() {
  std::lock_guard lock(scene().mu);
  scene().screens = built_in();
  scene().pointer = {};
}

}  // namespace platform
