#pragma once
// Test controls of the program runner: a Recorder answers in its place,
// process-wide, for the life of a ScopedRunner.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/run_slot.h"

namespace actions {

struct Call {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit{0};  // for a launch, its settle time
  bool launched = false;               // launched to keep running, not run
  bool operator==(const Call&) const = default;
};

// Stands in for the runner and the launcher: records every call and answers
// canned results (a launch answered with `ok` succeeds, else fails with the
// answer's `err`). Safe to call from any thread.
class Recorder {
 public:
  // Queues an answer for calls to `program`. Queued answers are used in
  // order; the last one keeps answering. A program without an answer gets
  // "could not start {program}: no answer recorded".
  void answer(const std::string& program, velk::Result<Ran> result);
  void answer(const std::string& program, Ran ran) { answer(program, velk::Result<Ran>(std::move(ran))); }

  std::vector<Call> calls() const;
  std::vector<Call> calls_to(const std::string& program) const;

  velk::Result<Ran> operator()(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);
  velk::Result<Ran> launch(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds settle);

 private:
  velk::Result<Ran> record(Call call);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<velk::Result<Ran>>> answers_;
  std::vector<Call> calls_;
};

// Makes `run` and `launch` use another runner for the guard's lifetime.
// Guards nest: each restores the runner that was in place when it was made.
class ScopedRunner {
 public:
  // `runner` answers launches too.
  explicit ScopedRunner(Runner runner);
  // The recorder must outlive the guard.
  explicit ScopedRunner(Recorder& recorder);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  ScopedRunner(Runner runner, Launcher launcher);

  std::shared_ptr<const Runner> previous_;
  std::shared_ptr<const Launcher> previous_launcher_;
};

}  // namespace actions
