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

Runtime::Runtime(unsigned task_workers, size_t max_blocking, std::chrono::milliseconds keep_alive)
    : max_blocking_(std::max<size_t>(1, max_blocking)), keep_alive_(keep_alive) {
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

uint64_t Runtime::spawn_blocking(Job job) {
  const uint64_t id = next_id_++;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      blocking_.push_back({id, std::move(job)});
      ++in_flight_;
      if (idle_blocking_ > 0) {
        blocking_cv_.notify_one();
      } else if (blocking_threads_ < max_blocking_) {
        ++blocking_threads_;
        peak_blocking_ = std::max(peak_blocking_, blocking_threads_);
        std::thread([this] {
          pthread_setname_np(pthread_self(), "velk-blocking");
          blocking_loop();
        }).detach();
      }
      return id;
    }
  }
  if (job.failed) job.failed(TaskFailure{id, TaskFailure::Kind::Cancelled, {}});
  return id;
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
  finished_one();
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
  }
}

void Runtime::blocking_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (blocking_.empty()) {
      ++idle_blocking_;
      const bool woke = blocking_cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !blocking_.empty(); });
      --idle_blocking_;
      if (!woke || blocking_.empty()) break;
    }
    Queued q = std::move(blocking_.front());
    blocking_.pop_front();
    lock.unlock();
    run_job(std::move(q));
    lock.lock();
  }
  --blocking_threads_;
  idle_cv_.notify_all();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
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
