#pragma once
// What the GTK backend's callbacks share with it. Callbacks that GLib or
// another thread runs later hold this, never the backend itself, and find
// the app gone once the backend is.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "toolkit/app.h"
#include "util/once_function.h"

namespace tk::gtk {

class PageView;
class Tray;

struct Host {
  std::atomic<App*> app{nullptr};
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> drain_pending{false};
  // Owned by the backend, main thread only; emptied when it goes.
  std::map<std::string, PageView*> views;
  Tray* tray = nullptr;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// Runs `work` on the main thread: at once when called there, otherwise from
// the GLib loop. GTK and WebKit are only ever touched this way.
void run_on_main(const Host& host, velk::OnceFn<void()> work);

}  // namespace tk::gtk
