#pragma once
// A named thread that runs one step at a fixed interval. The program's
// watchers run for the life of the process; stopping exists so that a
// handle that goes away (in tests) takes its watchers with it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/clock.h"
#include "util/result.h"

namespace velk {

class Periodic {
 public:
  enum class First { AtOnce, AfterInterval };

  // Runs `step` (at once, or after the first interval) and then once every
  // `every` of `clock` until it answers false or the Periodic is stopped.
  // The error is the system's reason when the thread cannot be started.
  // `name` is cut to the 15 bytes that Linux allows.
  static Result<std::unique_ptr<Periodic>> start(std::string name, std::chrono::milliseconds every, First first,
                                                 std::function<bool()> step,
                                                 std::shared_ptr<Clock> clock = real_clock());

  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Wakes the thread from its sleep and waits for it; the step in progress
  // finishes first.
  void stop();

 private:
  Periodic() = default;
  void loop(std::chrono::milliseconds every, First first, std::function<bool()> step);

  std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velk
