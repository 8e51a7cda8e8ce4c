#pragma once
// Helpers for the panel and key tests: an app as start-up has it before
// install_velk (only "main" exists), and a look at the process's threads.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "manifest/access.h"
#include "platform/screens.h"
#include "program/wire.h"
#include "shell/startup.h"
#include "support.h"
#include "toolkit/ops/ops.h"

namespace panel_support {

// The app goes by `clock` (the real one unless told).
inline testing_support::HeadlessApp app_before_panels(std::shared_ptr<velk::Clock> clock = velk::real_clock()) {
  auto backend = std::make_unique<tk::HeadlessBackend>();
  testing_support::HeadlessApp h{backend.get(), nullptr};
  tk::AppContext context{"app.velk.test", "Velk", "0.0.0", {}, program::access_rules()};
  h.app = std::make_unique<tk::App>(std::move(context), std::move(backend));
  h.app->set_clock(std::move(clock));
  if (!h.app->create_window(testing_support::window("main")).ok()) throw std::runtime_error("window not made");
  program::wire(*h.app);
  return h;
}

// Threads of this process with that name (as /proc shows it).
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

// (A joined thread may still be listed for a moment while the system reaps
// it: wait for counts of threads.)
using testing_support::eventually;

// Runs the main queue until `done` holds; false after `limit`.
inline bool drain_until(tk::App& app, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = testing_support::kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.drain_main_queue();
    app.wait_for_main_work(std::chrono::milliseconds(1));
  }
  return true;
}

// The events of one name sent so far, as JSON texts.
inline std::vector<std::string> sent(const tk::HeadlessBackend& backend, const std::string& event,
                                     const std::string& label = "") {
  std::vector<std::string> out;
  for (const auto& s : backend.sent())
    if (s.event == event && (label.empty() || s.label == label)) out.push_back(s.payload);
  return out;
}

inline platform::Screen screen(double x, double y, double width, double height, double menu_bar) {
  platform::Screen s;
  s.name = "Screen";
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  s.visible_x = x;
  s.visible_y = y + menu_bar;
  s.visible_width = width;
  s.visible_height = height - menu_bar;
  return s;
}

inline platform::Screen notched(double x, double y, double width, double height, double inset, double left,
                                double right) {
  auto s = screen(x, y, width, height, inset + 5);
  s.safe_area_top = inset;
  s.aux_left_width = left;
  s.aux_right_width = right;
  return s;
}

}  // namespace panel_support
