#pragma once
// Driving a manual clock from a test: moving it on each time a wait begins,
// or holding it still while its waits look at their conditions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

// While it lives, `clock`'s time stands still and a thread wakes its waits
// every few milliseconds, so that a wait whose condition comes true without a
// notify (a count that another thread or process moves) sees it however long
// that takes. The thread sleeps between wakes: a hold of minutes costs no
// core. Past `limit` of real time it gives up: it moves the time on by an
// hour, so that a wait that never sees its condition ends, and a test fails
// instead of hanging.
class Standstill {
 public:
  Standstill(velk::ManualClock& clock, std::chrono::milliseconds limit) : clock_(clock) {
    thread_ = std::thread([this, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      std::unique_lock lock(mu_);
      while (!stopped_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
        lock.unlock();
        if (std::chrono::steady_clock::now() >= end) {
          clock_.advance(std::chrono::hours(1));
          return;
        }
        clock_.advance({});
        lock.lock();
      }
    });
  }
  ~Standstill() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  Standstill(const Standstill&) = delete;
  Standstill& operator=(const Standstill&) = delete;

 private:
  velk::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace clock_support
