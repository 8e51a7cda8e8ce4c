/*
 * Drives a real Runtime and checks what comes back from its workers and its blocking pool:
 * results, failure texts, task numbers and thread counts. Answers of off_main cross to the test
 * thread by a promise in await_off_main. The pool tests keep threads busy with Rendezvous jobs, so
 * that too few threads show as jobs that did not meet, and HandClock gives the time where a
 * keep-alive must be exact. Jobs update counters by reference, so the totals are read after
 * wait_idle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "toolkit/runtime.h"

using tk::Runtime;
using velk::Err;
using velk::Result;

namespace {

template <class T>
Result<T> await_off_main(Runtime& rt, velk::OnceFn<Result<T>()> work) {
  // The callback owns a share of the promise, so an answer that comes after the ten seconds are up
  // still has a promise to set, though this call has already thrown.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  tk::off_main<T>(rt, std::move(work), [promise](Result<T> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no answer");
  return future.get();
}

}  // namespace

TEST(OffMain, PassesValuesAndErrorsThroughUnchanged) {
  Runtime rt(2);
  auto value = await_off_main<int>(rt, [] { return Result<int>(42); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 42);
  auto error = await_off_main<int>(rt, [] { return Result<int>(Err{"no such app"}); });
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "no such app");
}

TEST(OffMain, WorkThatDiesAnswersTheTaskDescription) {
  Runtime rt(2);
  auto with_text = await_off_main<int>(rt, []() -> Result<int> { throw std::runtime_error("bad \"quote\"\n"); });
  ASSERT_FALSE(with_text.ok());
  EXPECT_TRUE(with_text.error().starts_with("the action did not finish: task ")) << with_text.error();
  // The quote marks and the newline of the thrown text come back as backslash sequences, inside
  // quotes of the description's own.
  EXPECT_TRUE(with_text.error().ends_with(" panicked with message \"bad \\\"quote\\\"\\n\"")) << with_text.error();

  auto without_text = await_off_main<int>(rt, []() -> Result<int> { throw 7; });
  ASSERT_FALSE(without_text.ok());
  EXPECT_TRUE(without_text.error().ends_with(" panicked")) << without_text.error();

  // The pool goes on as before.
  auto next = await_off_main<int>(rt, [] { return Result<int>(1); });
  EXPECT_TRUE(next.ok());
}

TEST(OffMain, QueuedWorkIsCancelledAtShutdown) {
  Runtime rt(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  // One blocking thread is all the cap allows, and this job keeps it until release is set, so the
  // work given to off_main below can only queue.
  tk::Job blocker;
  blocker.run = [gate, &started] {
    started = true;
    gate.wait();
  };
  rt.spawn_blocking(std::move(blocker));
  while (!started) std::this_thread::yield();

  std::string answer;
  tk::off_main<int>(
      rt, [] { return Result<int>(1); }, [&](Result<int> r) { answer = r.ok() ? "ran" : r.error(); });
  // The blocker still waits here, so the test counts on shutdown() returning without it, and on
  // the callback having run by then, as answer is read with no lock.
  rt.shutdown();
  release.set_value();
  EXPECT_TRUE(answer.starts_with("the action did not finish: task ")) << answer;
  EXPECT_TRUE(answer.ends_with(" was cancelled")) << answer;
}

TEST(Runtime, TaskNumbersRiseAndBlockingThreadsStayUnderTheCap) {
  Runtime rt(2, 4, std::chrono::milliseconds(200));
  std::atomic<int> running{0}, most{0}, done{0};
  uint64_t last = 0;
  for (int i = 0; i < 40; ++i) {
    tk::Job job;
    job.run = [&] {
      const int now = ++running;
      int seen = most.load();
      // Raises most to now unless another job has recorded as much. A failed exchange reloads
      // seen: if now is 3 and another job has just stored 4, seen becomes 4 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      ++done;
    };
    const uint64_t id = rt.spawn_blocking(std::move(job));
    EXPECT_GT(id, last);
    last = id;
  }
  ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 4);
  EXPECT_LE(rt.peak_blocking_threads(), 4u);
  // Idle threads leave after their keep-alive.
  for (int i = 0; i < 100 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(Runtime, TasksRunOnWorkersAndReportPanics) {
  Runtime rt(2);
  std::promise<std::string> failed;
  tk::Job job;
  job.run = [] { throw std::logic_error("boom"); };
  job.failed = [&](tk::TaskFailure f) { failed.set_value(f.describe()); };
  const uint64_t id = rt.spawn(std::move(job));
  EXPECT_EQ(failed.get_future().get(), "task " + std::to_string(id) + " panicked with message \"boom\"");
}

namespace {

// Jobs that each wait until `expected` of them run at the same time: they all
// pass only if the pool gave every one a thread of its own at once.
struct Rendezvous {
  explicit Rendezvous(int expected) : expected(expected) {}
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  const int expected;
  std::atomic<int> met{0};

  tk::Job job() {
    tk::Job j;
    j.run = [this] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Waiting gives up mu, which lets the other jobs arrive. If 8 are expected and the pool has
      // 7 threads, the eighth starts only after one has timed out uncounted, so met ends below 8.
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= expected; })) ++met;
    };
    return j;
  }
};

// A clock the test moves by hand.
struct HandClock {
  std::atomic<int64_t> ms{0};
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  tk::Runtime::Now now() {
    return [this] { return base + std::chrono::milliseconds(ms.load()); };
  }
};

}  // namespace

TEST(BlockingPool, ABurstGetsAThreadPerJobAtOnceUpToTheCap) {
  struct Case {
    const char* name;
    int warm;  // jobs run to their end first, leaving idle threads behind
    int burst;
  } cases[] = {{"from an empty pool", 0, 100}, {"with one idle thread", 1, 20}, {"with idle threads", 30, 100}};
  for (const auto& c : cases) {
    Runtime rt(1, 128);
    // The warm jobs must meet too, so 30 of them need 30 threads and cannot take turns on a few.
    Rendezvous warm(c.warm);
    for (int i = 0; i < c.warm; ++i) rt.spawn_blocking(warm.job());
    ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(20))) << c.name;
    ASSERT_EQ(warm.met.load(), c.warm) << c.name;
    Rendezvous r(c.burst);
    for (int i = 0; i < c.burst; ++i) rt.spawn_blocking(r.job());
    ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(30))) << c.name;
    EXPECT_EQ(r.met.load(), c.burst) << c.name << ": some jobs waited for a thread";
    // Idle threads have to be reused: after 30 warm ones a burst of 100 may add 70, not 100.
    EXPECT_LE(rt.peak_blocking_threads(), static_cast<size_t>(c.burst)) << c.name;
  }
}

TEST(BlockingPool, NeverMoreThreadsThanTheCapAndQueuedJobsStillRun) {
  Runtime rt(1, 8);
  Rendezvous first(8);
  std::atomic<int> after{0};
  for (int i = 0; i < 8; ++i) rt.spawn_blocking(first.job());
  for (int i = 0; i < 200; ++i) {
    tk::Job j;
    j.run = [&] { ++after; };
    rt.spawn_blocking(std::move(j));
  }
  ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(first.met.load(), 8);
  EXPECT_EQ(after.load(), 200);
  EXPECT_EQ(rt.peak_blocking_threads(), 8u);
}

TEST(BlockingPool, IdleThreadsLeaveAfterTheirKeepAliveByThePoolsClock) {
  // Declared before rt and so destroyed after it, since rt is given a function that reads this
  // clock.
  HandClock clock;
  Runtime rt(1, 16, std::chrono::seconds(10), clock.now());
  Rendezvous r(6);
  for (int i = 0; i < 6; ++i) rt.spawn_blocking(r.job());
  ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(20)));
  ASSERT_EQ(r.met.load(), 6);
  EXPECT_EQ(rt.blocking_threads(), 6u);

  clock.ms = 9'999;
  // Setting the clock only stores a number and wakes no thread, so the pool is told to look again
  // after each move.
  rt.recheck_idle();
  // An idle thread takes new work and starts its idle time again.
  Rendezvous one(1);
  rt.spawn_blocking(one.job());
  ASSERT_TRUE(rt.wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(rt.blocking_threads(), 6u);
  EXPECT_EQ(rt.peak_blocking_threads(), 6u);

  // Five threads have now been idle for the full 10 s since 0, the sixth for 1 ms since 9,999; its
  // own time is up at 19,999.
  clock.ms = 10'000;
  rt.recheck_idle();
  ASSERT_TRUE(rt.wait_blocking_threads(1, std::chrono::seconds(20)));
  EXPECT_EQ(rt.blocking_threads(), 1u) << "the thread that worked at 9.999 s stays";

  clock.ms = 19'999;
  rt.recheck_idle();
  ASSERT_TRUE(rt.wait_blocking_threads(0, std::chrono::seconds(20)));
}
