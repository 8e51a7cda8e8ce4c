#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "toolkit/runtime.h"

using tk::Runtime;
using velk::Err;
using velk::Result;

namespace {

template <class T>
Result<T> await_off_main(Runtime& rt, velk::OnceFn<Result<T>()> work) {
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
  tk::Job blocker;
  blocker.run = [gate, &started] {
    started = true;
    gate.wait();
  };
  rt.spawn_blocking(std::move(blocker));
  while (!started) std::this_thread::yield();

  std::string answer;
  tk::off_main<int>(rt, [] { return Result<int>(1); }, [&](Result<int> r) { answer = r.ok() ? "ran" : r.error(); });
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
