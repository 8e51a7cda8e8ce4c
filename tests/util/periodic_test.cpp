#include <gtest/gtest.h>

#include <atomic>

#include "panel_support.h"
#include "util/periodic.h"

using namespace std::chrono_literals;
using velk::Periodic;

TEST(Periodic, StopsAtOnceFromTheMiddleOfALongSleep) {
  std::atomic<int> steps{0};
  auto p = Periodic::start("velk-test-tick", 1h, Periodic::First::AtOnce, [&] {
    ++steps;
    return true;
  });
  ASSERT_TRUE(p.ok()) << p.error();
  while (steps.load() == 0) std::this_thread::yield();
  EXPECT_EQ(panel_support::threads_named("velk-test-tick"), 1);
  const auto start = std::chrono::steady_clock::now();
  p.value().reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "woken, not waited out";
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("velk-test-tick") == 0; }));
}

TEST(Periodic, WaitsOneIntervalFirstWhenAskedAndEndsWhenTheStepSaysSo) {
  std::atomic<int> steps{0};
  auto later = Periodic::start("velk-test-late", 1h, Periodic::First::AfterInterval, [&] {
    ++steps;
    return true;
  });
  ASSERT_TRUE(later.ok());
  later.value().reset();
  EXPECT_EQ(steps.load(), 0);

  auto three = Periodic::start("velk-test-three", 1ms, Periodic::First::AtOnce, [&] { return ++steps < 3; });
  ASSERT_TRUE(three.ok());
  while (steps.load() < 3) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // twenty more intervals
  EXPECT_EQ(steps.load(), 3);
  EXPECT_TRUE(panel_support::eventually([] { return panel_support::threads_named("velk-test-three") == 0; }));
}
