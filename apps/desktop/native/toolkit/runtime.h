#pragma once
// The asynchronous runtime: a fixed set of task workers for the commands'
// tasks, and a blocking pool (threads made as needed, up to a cap, leaving
// after a while idle) for work that waits on the system. Every task and every
// blocking job gets a number from one counter, starting at 1.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/once_function.h"
#include "util/result.h"

namespace tk {

// How a task ended without giving its answer.
struct TaskFailure {
  enum class Kind { Panicked, Cancelled };
  uint64_t id = 0;
  Kind kind = Kind::Panicked;
  std::optional<std::string> message;  // the exception's text, when it had one

  // "task 3 panicked with message \"boom\"", "task 3 panicked" or
  // "task 3 was cancelled".
  std::string describe() const;
};

struct Job {
  velk::OnceFn<void()> run;
  velk::OnceFn<void(TaskFailure)> failed;  // may be empty
};

class Runtime {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;
  // The time an idle blocking thread goes by; tests hand in one they move.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `task_workers` 0: one per processor, at least 2.
  explicit Runtime(unsigned task_workers = 0, size_t max_blocking = kMaxBlockingThreads,
                   std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10), Now now = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker; returns its number.
  uint64_t spawn(Job job);
  // Runs blocking work on the blocking pool; returns its number.
  uint64_t spawn_blocking(Job job);

  // Waits until no task or blocking job is queued or running; false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Stops taking work: queued jobs fail as cancelled, running ones finish.
  void shutdown();

  unsigned task_workers() const { return static_cast<unsigned>(workers_.size()); }
  size_t blocking_threads() const;
  size_t peak_blocking_threads() const;
  // Waits until at most `n` blocking threads are left; false on timeout.
  bool wait_blocking_threads(size_t n, std::chrono::milliseconds timeout);
  // Has idle blocking threads look at the time again (after a test moved it).
  void recheck_idle();

 private:
  struct Queued {
    uint64_t id;
    Job job;
  };
  void worker_loop();
  void blocking_loop();
  // Makes up to `count` blocking threads already counted in, each a grower.
  void start_blocking_threads(size_t count);
  // Queued blocking jobs that no thread is on its way to yet.
  size_t uncovered() const;
  // Runs the job and answers its failure; the caller counts it off.
  void run_job(Queued q);
  void finished_one();

  std::atomic<uint64_t> next_id_{1};
  const size_t max_blocking_;
  const std::chrono::milliseconds keep_alive_;
  const Now now_;

  mutable std::mutex mu_;
  std::condition_variable task_cv_, blocking_cv_, idle_cv_;
  std::deque<Queued> tasks_, blocking_;
  std::vector<std::thread> workers_;
  // Blocking threads: all that live, the idle ones nobody has called on, the
  // calls sent to idle ones and not yet taken, those made and not yet at their
  // first job, and of those the ones that have still to start others.
  size_t blocking_threads_ = 0, idle_blocking_ = 0, wakeups_ = 0, starting_ = 0, growers_ = 0;
  size_t peak_blocking_ = 0;
  size_t in_flight_ = 0;
  bool stopping_ = false;
};

// An exception that escaped a task or a blocking job: the panic of this
// program. `location` is where it surfaced ("{file}:{line}"), since a C++
// exception does not carry the place it was thrown from.
struct Panic {
  std::optional<std::string> message;  // the exception's text, when it had one
  std::string location;
};
using PanicHook = std::function<void(const Panic&)>;
// Replaces the hook that runs, on the job's own thread, for every exception
// that escapes a job, before the job's failure is answered; returns the
// previous one (empty at first).
PanicHook set_job_panic_hook(PanicHook hook);

inline constexpr std::string_view kDidNotFinish = "the action did not finish";

// Runs one command's blocking work on the pool and hands its answer to `done`
// unchanged; when the work dies, `done` gets "{failure}: {task failure}".
template <class T>
void off_main(Runtime& rt, velk::OnceFn<velk::Result<T>()> work, velk::OnceFn<void(velk::Result<T>)> done,
              std::string failure = std::string(kDidNotFinish)) {
  struct Shared {
    velk::OnceFn<velk::Result<T>()> work;
    velk::OnceFn<void(velk::Result<T>)> done;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(work), std::move(done)});
  Job job;
  job.run = [shared] {
    velk::Result<T> r = shared->work();
    shared->done(std::move(r));
  };
  job.failed = [shared, failure = std::move(failure)](TaskFailure f) {
    if (shared->done) shared->done(velk::Err{failure + ": " + f.describe()});
  };
  rt.spawn_blocking(std::move(job));
}

}  // namespace tk
