#include "toolkit/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/text.h"

namespace tk {
namespace {

struct PanicHookSlot {
  std::mutex mu;
  PanicHook hook;
};

// Never destroyed: pool threads may still report at exit.
PanicHookSlot& panic_hook_slot() {
  static auto* slot = new PanicHookSlot;
  return *slot;
}

// `where` is the place that caught the exception: a C++ exception has no throw site.
void report_panic(const std::optional<std::string>& message, const char* file, int line) {
  PanicHook hook;
  {
    auto& slot = panic_hook_slot();
    std::lock_guard lock(slot.mu);
    hook = slot.hook;
  }
  if (!hook) return;
  try {
    hook(Panic{message, fmt::format("{}:{}", file, line)});
  } catch (...) {
    // A hook that fails must not keep the job from being answered.
  }
}

}  // namespace

PanicHook set_job_panic_hook(PanicHook hook) {
  auto& slot = panic_hook_slot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.hook, std::move(hook));
}

std::string TaskFailure::describe() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", id);
  if (message) return fmt::format("task {} panicked with message {}", id, velk::text::debug_quoted(*message));
  return fmt::format("task {} panicked", id);
}

Runtime::Runtime(unsigned task_workers, size_t max_blocking, std::chrono::milliseconds keep_alive, Now now)
    : max_blocking_(std::max<size_t>(1, max_blocking)),
      keep_alive_(keep_alive),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {
  if (task_workers == 0) task_workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < task_workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "velk-runtime");
      worker_loop();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  for (auto& t : workers_) t.join();
  // Blocking threads hold no reference to anything but `this`; wait for them.
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return blocking_threads_ == 0; });
}

uint64_t Runtime::spawn(Job job) {
  const uint64_t id = next_id_++;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      tasks_.push_back({id, std::move(job)});
      ++in_flight_;
      task_cv_.notify_one();
      return id;
    }
  }
  if (job.failed) job.failed(TaskFailure{id, TaskFailure::Kind::Cancelled, {}});
  return id;
}

size_t Runtime::uncovered() const {
  const size_t coming = wakeups_ + starting_;
  return blocking_.size() > coming ? blocking_.size() - coming : 0;
}

// A burst is met by growth that doubles: the caller makes at most one thread,
// and only when no new thread has still to look at the queue; each new thread
// makes up to two more while jobs wait with no thread coming for them, and
// then takes a job itself. The pool so reaches its cap in a few rounds of
// thread starts made side by side, instead of one start after another on the
// caller's thread.
uint64_t Runtime::spawn_blocking(Job job) {
  const uint64_t id = next_id_++;
  bool queued = false, grow = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queued = true;
      blocking_.push_back({id, std::move(job)});
      ++in_flight_;
      if (idle_blocking_ > 0) {
        // Called on: no other job may count on this idle thread.
        --idle_blocking_;
        ++wakeups_;
        blocking_cv_.notify_one();
      } else if (growers_ == 0 && uncovered() > 0 && blocking_threads_ < max_blocking_) {
        ++blocking_threads_;
        ++starting_;
        ++growers_;
        peak_blocking_ = std::max(peak_blocking_, blocking_threads_);
        grow = true;
      }
    }
  }
  if (!queued) {
    if (job.failed) job.failed(TaskFailure{id, TaskFailure::Kind::Cancelled, {}});
    return id;
  }
  if (grow) start_blocking_threads(1);
  return id;
}

void Runtime::start_blocking_threads(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "velk-blocking");
        blocking_loop();
      }).detach();
      continue;
    } catch (...) {
      // Out of threads: the ones there are take the queue in turn.
    }
    std::deque<Queued> orphaned;
    {
      std::lock_guard lock(mu_);
      --blocking_threads_;
      --starting_;
      --growers_;
      // No thread at all is left to run what waits: it would wait forever.
      if (blocking_threads_ == 0) orphaned.swap(blocking_);
      idle_cv_.notify_all();
    }
    for (auto& q : orphaned) {
      if (q.job.failed) q.job.failed(TaskFailure{q.id, TaskFailure::Kind::Cancelled, {}});
      finished_one();
    }
  }
}

void Runtime::run_job(Queued q) {
  std::optional<TaskFailure> failure;
  try {
    q.job.run();
  } catch (...) {
    failure = TaskFailure{q.id, TaskFailure::Kind::Panicked, velk::current_exception_text()};
  }
  if (failure) {
    report_panic(failure->message, __FILE__, __LINE__);
    if (q.job.failed) q.job.failed(std::move(*failure));
  }
}

void Runtime::finished_one() {
  std::lock_guard lock(mu_);
  --in_flight_;
  if (in_flight_ == 0) idle_cv_.notify_all();
}

void Runtime::worker_loop() {
  for (;;) {
    std::unique_lock lock(mu_);
    task_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping
    Queued q = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    run_job(std::move(q));
    finished_one();
  }
}

void Runtime::blocking_loop() {
  std::unique_lock lock(mu_);
  // New: first start others for the jobs no thread is coming for.
  --growers_;
  const size_t more = std::min({size_t{2}, uncovered(), max_blocking_ - blocking_threads_});
  blocking_threads_ += more;
  starting_ += more;
  growers_ += more;
  peak_blocking_ = std::max(peak_blocking_, blocking_threads_);
  if (more > 0) {
    lock.unlock();
    start_blocking_threads(more);
    lock.lock();
  }
  --starting_;

  for (;;) {
    if (blocking_.empty()) {
      if (stopping_) break;
      ++idle_blocking_;
      const auto idle_since = now_();
      bool called = false;
      for (;;) {
        if (wakeups_ > 0) {
          --wakeups_;
          called = true;
          break;
        }
        if (stopping_) break;
        const auto left = idle_since + keep_alive_ - now_();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        blocking_cv_.wait_for(lock, left);
      }
      if (!called) {
        --idle_blocking_;
        break;
      }
      continue;  // the job it was called for may have gone to a thread that came free
    }
    Queued q = std::move(blocking_.front());
    blocking_.pop_front();
    lock.unlock();
    run_job(std::move(q));
    lock.lock();
    // Counted off under the same hold in which the thread turns idle, so a
    // wait for the pool to be idle ends with its idle time already started.
    if (--in_flight_ == 0) idle_cv_.notify_all();
  }
  --blocking_threads_;
  idle_cv_.notify_all();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
}

bool Runtime::wait_blocking_threads(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return blocking_threads_ <= n; });
}

void Runtime::recheck_idle() {
  std::lock_guard lock(mu_);
  blocking_cv_.notify_all();
}

void Runtime::shutdown() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& q : tasks_) dropped.push_back(std::move(q));
    for (auto& q : blocking_) dropped.push_back(std::move(q));
    tasks_.clear();
    blocking_.clear();
    task_cv_.notify_all();
    blocking_cv_.notify_all();
  }
  for (auto& q : dropped) {
    if (q.job.failed) q.job.failed(TaskFailure{q.id, TaskFailure::Kind::Cancelled, {}});
    finished_one();
  }
}

size_t Runtime::blocking_threads() const {
  std::lock_guard lock(mu_);
  return blocking_threads_;
}

size_t Runtime::peak_blocking_threads() const {
  std::lock_guard lock(mu_);
  return peak_blocking_;
}

}  // namespace tk
