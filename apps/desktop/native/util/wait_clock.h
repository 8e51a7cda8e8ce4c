#pragma once
// The clock that every wait of the screen code and its stand-ins goes
// through: the steady time, sleeping until a moment, and the wall time.
// Tests install a Fake so that nothing really sleeps.
//
// FIXME: fold into the project's shared injectable clock once it lands; the
// three functions below are the whole surface the callers use.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velk::wait_clock {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

Steady::time_point now();
void sleep_until(Steady::time_point at);
void sleep_for(Steady::duration d);
Wall::time_point wall_now();

class Source {
 public:
  virtual ~Source() = default;
  virtual Steady::time_point now() = 0;
  virtual void sleep_until(Steady::time_point at) = 0;
  virtual Wall::time_point wall_now() = 0;
};

// A clock that moves only when told. Sleepers wait until the time reaches
// their moment; with `auto_advance` a sleep moves the time there at once, so
// code that waits on the calling thread runs without a second thread.
class Fake : public Source {
 public:
  explicit Fake(bool auto_advance = false, Wall::time_point wall = Wall::time_point(std::chrono::hours(24 * 365 * 56)));

  Steady::time_point now() override;
  void sleep_until(Steady::time_point at) override;
  Wall::time_point wall_now() override;

  void advance(Steady::duration d);
  void set_auto_advance(bool on);
  void set_wall(Wall::time_point at);
  // How far the time has moved since the clock was made.
  Steady::duration elapsed();
  size_t sleepers();
  // Waits (really, at most `limit`) until at least `n` threads sleep on this
  // clock; false when they did not come.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Wakes every sleeper and lets every later sleep return at once.
  void release_all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Steady::time_point start_ = Steady::time_point(std::chrono::hours(1));
  Steady::time_point now_ = start_;
  Wall::time_point wall_;
  bool auto_advance_;
  bool released_ = false;
  size_t sleepers_ = 0;
};

// Makes `source` the clock for the guard's lifetime (nullptr: the real one).
// A Fake that is replaced releases its sleepers.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Source> source);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Source> installed_, previous_;
};

}  // namespace velk::wait_clock
