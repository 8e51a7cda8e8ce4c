/*
 * Checks a channel that carries one answer to one waiter, and a value kept behind a lock, with
 * threads that really block but a clock moved by hand. The waiting side runs in std::async; the
 * test thread first calls await_waits, then sends, changes the value or advances the clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/guarded.h"
#include "util/one_shot.h"

namespace {

using namespace std::chrono_literals;

TEST(OneShot, AnAnswerBeforeTheDeadlineWinsAndLaterOnesAreDropped) {
  velk::ManualClock clock;
  velk::OneShot<int> channel;
  const auto send = channel.sender();
  EXPECT_TRUE(send(1));
  EXPECT_FALSE(send(2));
  EXPECT_EQ(channel.wait_for(clock, 5s), 1);
  EXPECT_FALSE(send(3)) << "the waiter has taken its answer";
}

TEST(OneShot, AnAnswerFromAnotherThreadEndsTheWaitWithoutTimePassing) {
  velk::ManualClock clock;
  velk::OneShot<std::string> channel;
  auto waited = std::async(std::launch::async, [&] { return channel.wait_for(clock, 300s); });
  // Without this the answer could be sent before the wait began, and the test would not show that
  // an answer wakes a sleeper.
  ASSERT_TRUE(clock.await_waits(1));
  std::thread([send = channel.sender()] { EXPECT_TRUE(send("granted")); }).join();
  EXPECT_EQ(waited.get(), "granted");
  EXPECT_EQ(clock.now(), velk::Clock::time_point{});
}

TEST(OneShot, TheDeadlineWinsAndALateAnswerOutlivesTheWaiterHarmlessly) {
  velk::ManualClock clock;
  std::optional<velk::OneShot<std::string>::Sender> late;
  std::future<std::optional<std::string>> waited;
  {
    auto channel = std::make_unique<velk::OneShot<std::string>>();
    late = channel->sender();
    waited = std::async(std::launch::async, [&, c = channel.get()] { return c->wait_for(clock, 10s); });
    ASSERT_TRUE(clock.await_waits(1));
    // Nine of the ten seconds leave the waiter asleep; the tenth reaches the deadline.
    clock.advance(9s);
    clock.advance(1s);
    EXPECT_EQ(waited.get(), std::nullopt);
  }
  // The waiter and its channel object are gone; the answer lands in the
  // shared channel and counts for nothing.
  EXPECT_FALSE((*late)(std::string(1000, 'x')));
}

TEST(Guarded, EveryAccessIsUnderTheLock) {
  velk::Guarded<std::vector<int>> shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2) {
          shared.with([&](std::vector<int>& v) { v.push_back(t); });
        } else {
          // The view holds the lock until the end of this block, so the push is covered as it is
          // in with(). Four threads of 2000 pushes must give 8000.
          auto v = shared.lock();
          v->push_back(t);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const velk::Guarded<std::vector<int>>& read = shared;
  EXPECT_EQ(read.with([](const std::vector<int>& v) { return v.size(); }), 8000u);
  EXPECT_EQ(read.lock()->size(), 8000u);
}

TEST(Guarded, AHeldViewWaitsOnTheClockAndSeesTheChange) {
  velk::ManualClock clock;
  velk::Guarded<int> value(0);
  std::condition_variable changed;
  auto waited = std::async(std::launch::async, [&] {
    auto v = value.lock();
    // The wait gets the view's own lock to release while it sleeps; were it kept, the with() below
    // could not get in to store 7.
    return clock.wait_for(v.held(), changed, 60s, [&] { return *v == 7; });
  });
  ASSERT_TRUE(clock.await_waits(1));
  value.with([](int& v) { v = 7; });
  changed.notify_all();
  EXPECT_TRUE(waited.get());
}

}  // namespace
