/*
 * Runs named background threads that repeat a step, and checks when they step and what ends them:
 * a reset from outside or a step that returns false. Time comes from a ManualClock shared with the
 * thread, so await_waits is called before the clock is moved or the thread stopped, to be sure
 * that it is asleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "clock_support.h"
#include "panel_support.h"
#include "util/periodic.h"

using namespace std::chrono_literals;
using velk::Periodic;

TEST(Periodic, StopsAtOnceFromTheMiddleOfALongSleep) {
  auto clock = std::make_shared<velk::ManualClock>();
  std::atomic<int> steps{0};
  auto p = Periodic::start(
      "velk-test-tick", 1h, Periodic::First::AtOnce,
      [&] {
        ++steps;
        return true;
      },
      clock);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(clock->await_waits(1));
  EXPECT_EQ(panel_support::threads_named("velk-test-tick"), 1);
  // The clock never moves: only the stop can end the sleep.
  auto stopped = std::async(std::launch::async, [&] { p.value().reset(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "woken, not waited out";
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("velk-test-tick") == 0; }));
}

TEST(Periodic, WaitsOneIntervalFirstWhenAskedAndEndsWhenTheStepSaysSo) {
  auto clock = std::make_shared<velk::ManualClock>();
  const auto start = clock->now();
  std::mutex mu;
  std::vector<velk::Clock::duration> stepped_at;
  auto later = Periodic::start(
      "velk-test-late", 1h, Periodic::First::AfterInterval,
      [&] {
        std::lock_guard lock(mu);
        stepped_at.push_back(clock->now() - start);
        return true;
      },
      clock);
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(clock->await_waits(1));
  clock->advance(59min);
  // 59 minutes are not enough and the 60th is, so the one step is recorded at exactly 1h.
  clock->advance(1min);
  ASSERT_TRUE(clock->await_waits(2)) << "the first step, then the next sleep";
  // Half of the second sleep: the reset must end it without another step.
  clock->advance(30min);
  later.value().reset();
  // Read without mu, which relies on reset() having ended the thread that writes it.
  EXPECT_EQ(stepped_at, std::vector<velk::Clock::duration>{velk::Clock::duration(1h)});

  auto three_clock = std::make_shared<velk::ManualClock>();
  std::atomic<int> steps{0};
  {
    clock_support::Ticker ticker(*three_clock, 1ms);
    // The third step makes 3 < 3 false and so ends the thread.
    auto three = Periodic::start(
        "velk-test-three", 1ms, Periodic::First::AtOnce, [&] { return ++steps < 3; }, three_clock);
    ASSERT_TRUE(three.ok());
    EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("velk-test-three") == 0; }));
  }
  EXPECT_EQ(steps.load(), 3);
  // Starting at once, three steps have two gaps between them.
  EXPECT_EQ(three_clock->waits_begun(), 2u) << "one sleep between each two steps, none after the last";
}
