#pragma once
// Driving a manual clock from a test: moving it on each time a wait begins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/clock.h"

namespace clock_support {

// While it lives, a thread moves `clock` on by `step` each time a new wait
// of the clock begins, so that code which sleeps in steps runs through its
// time at once.
class Ticker {
 public:
  Ticker(velk::ManualClock& clock, velk::Clock::duration step) : clock_(clock) {
    // Counted here, not on the thread: a wait that begins before the thread
    // runs still gets its tick.
    thread_ = std::thread([this, step, seen = clock.waits_begun()]() mutable {
      while (!stop_) {
        // Looks at the stop flag between short waits for the next wait.
        if (!clock_.await_waits(seen + 1, std::chrono::milliseconds(5))) continue;
        ++seen;
        clock_.advance(step);
      }
    });
  }
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  velk::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace clock_support
