/*
 * Runs a step function on its own thread until the step answers false or stopping_ is set. The
 * loop sleeps on cv_ through the clock, and stop() sets the flag under mu_ before notifying, so a
 * sleep is cut short.
 */
#include "util/periodic.h"

#include <pthread.h>

#include <system_error>

namespace velk {

Result<std::unique_ptr<Periodic>> Periodic::start(std::string name, std::chrono::milliseconds every, First first,
                                                  std::function<bool()> step, std::shared_ptr<Clock> clock) {
  std::unique_ptr<Periodic> p(new Periodic);
  // Set before the thread starts, because loop() reads it without a lock.
  p->clock_ = std::move(clock);
  try {
    p->thread_ = std::thread(&Periodic::loop, p.get(), every, first, std::move(step));
  } catch (const std::system_error& e) {
    return Err{e.code().message()};
  }
  // Named from here, so that the name is there as soon as the thread is.
  pthread_setname_np(p->thread_.native_handle(), name.substr(0, 15).c_str());
  return p;
}

Periodic::~Periodic() { stop(); }

void Periodic::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Periodic::loop(std::chrono::milliseconds every, First first, std::function<bool()> step) {
  bool sleep_first = first == First::AfterInterval;
  for (;;) {
    if (sleep_first) {
      std::unique_lock lock(mu_);
      if (clock_->wait_for(lock, cv_, every, [this] { return stopping_; })) return;
    } else {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    sleep_first = true;
    // Runs without mu_, so stop() can set the flag meanwhile. The next interval counts from the
    // step's end: a 2 s step every 10 s starts every 12 s.
    if (!step()) return;
  }
}

}  // namespace velk
