#pragma once
// The time that timers, intervals and waits go by. The program runs on the
// real clock; tests put in a ManualClock and move its time themselves, so no
// test waits for time to pass.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and limits.
  virtual time_point now() const = 0;
  // Calendar time, for stamps that are kept or shown.
  virtual std::chrono::system_clock::time_point wall() const = 0;

  // With `lock` held (on the mutex that guards what `done` reads), waits on
  // `cv` until `done()` or until this clock reaches `deadline`. Whoever makes
  // `done()` true notifies `cv` with that mutex held or just after. Answers
  // done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& done) = 0;

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                const std::function<bool()>& done) {
    return wait_until(lock, cv, now() + d, done);
  }
  void sleep_until(time_point deadline);
  void sleep_for(duration d) { sleep_until(now() + d); }
};

// The system's clocks; lives for the whole process.
const std::shared_ptr<Clock>& real_clock();

// Time that moves only when a test moves it. A wait ends when the time it
// waits for is reached through advance(), or when its condition comes true.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed moment; `wall` is the calendar time at that moment.
  explicit ManualClock(std::chrono::system_clock::time_point wall =
                           std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));

  time_point now() const override;
  std::chrono::system_clock::time_point wall() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) override;

  // Moves the time on and wakes every waiter whose deadline has come. Never
  // call it holding a mutex that a waiter waits with.
  void advance(duration d);

  // How many waits have begun since the clock was made: a test that sees the
  // count reach n knows the n-th wait is under way and will see an advance.
  uint64_t waits_begun() const;
  // Blocks until `count` waits have begun; false when that does not happen
  // within `limit` of real time (a test fails instead of hanging).
  bool await_waits(uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The waits under way right now.
  size_t waiting() const;

  // While on, a wait whose condition is not met moves the time on to its
  // deadline at once (waking the waiters whose time that reaches) instead of
  // blocking: code that only waits on its own thread runs through its time
  // without a second thread to advance the clock. Off by default.
  void set_auto_advance(bool on);

 private:
  struct Waiter;
  // Moves the time on by `d`, or to `to` when given and later than now, and
  // wakes the waiters.
  void move(duration d, std::optional<time_point> to);

  mutable std::mutex mu_;
  mutable std::condition_variable begun_cv_;
  duration elapsed_{};
  std::chrono::system_clock::time_point wall_start_;
  uint64_t waits_begun_ = 0;
  bool auto_advance_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velk
