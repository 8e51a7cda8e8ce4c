#include "util/clock.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace velk {
namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

void Clock::sleep_until(time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  wait_until(lock, cv, deadline, [] { return false; });
}

const std::shared_ptr<Clock>& real_clock() {
  // Never destroyed: threads may still wait on it while statics go away.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

// A wait under way. `gone` (under `guard`) tells advance() that the waiter's
// mutex and condition variable may no longer be touched.
struct ManualClock::Waiter {
  std::mutex* mu;
  std::condition_variable* cv;
  std::mutex guard;
  bool gone = false;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : wall_start_(wall) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return time_point(elapsed_);
}

std::chrono::system_clock::time_point ManualClock::wall() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             const std::function<bool()>& done) {
  // Lock order: the waiter's mutex, then mu_. advance() never holds mu_ while
  // it takes a waiter's mutex, and takes `guard` only without mu_.
  bool auto_advance = false;
  {
    std::lock_guard clock_lock(mu_);
    auto_advance = auto_advance_;
    if (auto_advance) ++waits_begun_;
  }
  if (auto_advance) {
    begun_cv_.notify_all();
    while (!done() && now() < deadline) {
      // Moving the time takes the waiters' mutexes, ours among them maybe.
      lock.unlock();
      move({}, deadline);
      lock.lock();
    }
    return done();
  }

  auto self = std::make_shared<Waiter>();
  self->mu = lock.mutex();
  self->cv = &cv;
  {
    std::lock_guard clock_lock(mu_);
    waiters_.push_back(self);
    ++waits_begun_;
  }
  begun_cv_.notify_all();
  // The time is read with the waiter's mutex held, and advance() takes that
  // mutex before it notifies: no advance slips between the look and the wait.
  while (!done() && now() < deadline) cv.wait(lock);

  lock.unlock();
  {
    std::lock_guard guard(self->guard);
    self->gone = true;
  }
  {
    std::lock_guard clock_lock(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
  }
  lock.lock();
  return done();
}

void ManualClock::advance(duration d) { move(d, std::nullopt); }

void ManualClock::move(duration d, std::optional<time_point> to) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (to) {
      if (to->time_since_epoch() > elapsed_) elapsed_ = to->time_since_epoch();
    } else {
      elapsed_ += d;
    }
    waiters = waiters_;
  }
  for (const auto& w : waiters) {
    std::lock_guard guard(w->guard);
    if (w->gone) continue;
    { std::lock_guard waiter_lock(*w->mu); }
    w->cv->notify_all();
  }
}

uint64_t ManualClock::waits_begun() const {
  std::lock_guard lock(mu_);
  return waits_begun_;
}

bool ManualClock::await_waits(uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return begun_cv_.wait_for(lock, limit, [&] { return waits_begun_ >= count; });
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

size_t ManualClock::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace velk
