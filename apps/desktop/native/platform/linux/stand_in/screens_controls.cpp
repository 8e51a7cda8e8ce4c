/*
 * Changes the shared scene of screens and pointer for the tests. Of the setters only set_screens
 * tells the observers; after set_main_screen a test sends the notice itself.
 */
#include "platform/linux/screens_world.h"
#include "platform/linux/stand_in/screens.h"

namespace platform::stand_in {

using world::scene;

void set_screens(std::vector<Screen> screens) {
  {
    std::lock_guard lock(scene().mu);
    scene().screens = std::move(screens);
    scene().main = 0;
  }
  // Sent once the lock's scope has ended, so this function does not hold the mutex while observers
  // run.
  world::notify_screen_observers();
}

void set_main_screen(std::optional<size_t> index) {
  std::lock_guard lock(scene().mu);
  scene().main = index;
}

void set_pointer(Point at) {
  std::lock_guard lock(scene().mu);
  scene().pointer = at;
}

void notify_screen_change() { world::notify_screen_observers(); }

size_t screen_observers() {
  std::lock_guard lock(scene().mu);
  return scene().observers.size();
}

void reset_screens() {
  // The observers stay registered through a reset.
  std::lock_guard lock(scene().mu);
  scene().screens = world::built_in_screens();
  scene().main = 0;
  scene().pointer = {};
  scene().pointer_fails = false;
  scene().list_fails = false;
}

void fail_pointer_event(bool on) { scene().pointer_fails = on; }
void fail_display_list(bool on) { scene().list_fails = on; }

}  // namespace platform::stand_in
