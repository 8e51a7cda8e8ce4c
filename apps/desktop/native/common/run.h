#pragma once
// The one way the program starts an outside program: posix_spawn, its own
// process group, standard input on /dev/null, both outputs captured, and a
// time limit after which the whole group is killed.
//
// Tests replace the runner process-wide with a Recorder through ScopedRunner.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace actions {

struct Ran {
  std::string out;  // standard output, invalid UTF-8 replaced
  std::string err;  // standard error, invalid UTF-8 replaced
  bool ok = false;  // the program exited with status 0
};

// Runs `program` (an absolute path) with `args` and waits for it, at most
// `limit`. Errors: "could not start {program}: {error}",
// "{program} failed: {error}" and "{program} did not finish within {limit}".
// Arguments are passed as they are; refusing values that begin with "-" is
// the caller's business.
velk::Result<Ran> run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

// A limit as the error texts write it: "3s", "500ms", "1.5s".
std::string short_duration(std::chrono::milliseconds limit);

using Runner = std::function<velk::Result<Ran>(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit)>;

struct Call {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit{0};
  bool operator==(const Call&) const = default;
};

// Stands in for the runner: records every call and answers canned results.
// Safe to call from any thread.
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

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<velk::Result<Ran>>> answers_;
  std::vector<Call> calls_;
};

// Makes `run` use another runner for the guard's lifetime. Guards nest: each
// restores the runner that was in place when it was made.
class ScopedRunner {
 public:
  explicit ScopedRunner(Runner runner);
  // The recorder must outlive the guard.
  explicit ScopedRunner(Recorder& recorder);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  std::shared_ptr<const Runner> previous_;
};

}  // namespace actions
