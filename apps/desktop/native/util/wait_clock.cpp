/*
 * Sends time queries and sleeps to the installed source, or to the standard library when there is
 * none. Callers copy the source pointer under a global lock and use it after unlocking, so a
 * blocked sleeper doesn't hold up a change of clock. In a Fake, one condition variable serves both
 * sleepers and threads waiting for them to arrive.
 */
#include "util/wait_clock.h"

#include <thread>

namespace velk::wait_clock {
namespace {

std::mutex& mu() {
  // Never deleted, so threads still running during static destruction can lock it.
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Source>& current() {
  static auto* s = new std::shared_ptr<Source>;
  return *s;
}
std::shared_ptr<Source> source() {
  std::lock_guard lock(mu());
  return current();
}

}  // namespace

Steady::time_point now() {
  if (auto s = source()) return s->now();
  return Steady::now();
}

void sleep_until(Steady::time_point at) {
  if (auto s = source()) return s->sleep_until(at);
  std::this_thread::sleep_until(at);
}

void sleep_for(Steady::duration d) {
  if (d <= Steady::duration::zero()) return;
  if (auto s = source()) return s->sleep_until(s->now() + d);
  std::this_thread::sleep_for(d);
}

Wall::time_point wall_now() {
  if (auto s = source()) return s->wall_now();
  return Wall::now();
}

Fake::Fake(bool auto_advance, Wall::time_point wall) : wall_(wall), auto_advance_(auto_advance) {}

Steady::time_point Fake::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void Fake::sleep_until(Steady::time_point at) {
  std::unique_lock lock(mu_);
  if (released_) return;
  if (auto_advance_) {
    if (at > now_) {
      // Wall time moves by the same step; a moment already past moves neither.
      wall_ += at - now_;
      now_ = at;
    }
    cv_.notify_all();
    return;
  }
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_ || now_ >= at; });
  --sleepers_;
  cv_.notify_all();
}

Wall::time_point Fake::wall_now() {
  std::lock_guard lock(mu_);
  return wall_;
}

void Fake::advance(Steady::duration d) {
  std::lock_guard lock(mu_);
  // A sleeper due in 5 s stays blocked after an advance of 3 s and wakes after 2 s more.
  now_ += d;
  wall_ += d;
  cv_.notify_all();
}

void Fake::set_auto_advance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

void Fake::set_wall(Wall::time_point at) {
  std::lock_guard lock(mu_);
  wall_ = at;
}

Steady::duration Fake::elapsed() {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

size_t Fake::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool Fake::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

void Fake::release_all() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

ScopedClock::ScopedClock(std::shared_ptr<Source> source) : installed_(std::move(source)) {
  std::lock_guard lock(mu());
  previous_ = current();
  current() = installed_;
}

ScopedClock::~ScopedClock() {
  {
    std::lock_guard lock(mu());
    // Restored before the release, so woken threads that ask for the time again get the previous
    // clock. Nested guards must end in reverse order.
    current() = previous_;
  }
  if (auto* fake = dynamic_cast<Fake*>(installed_.get())) fake->release_all();
}

}  // namespace velk::wait_clock
