#pragma once
// A scene for the calendar and reminder tests: the event store's stand-in
// empty and undecided, a manual clock, and the program as start-up makes it.
// Every command goes through the whole command path, and after each the
// scene checks that no store is left open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/stand_in/event_store.h"
#include "support.h"
#include "util/clock.h"

namespace store_support {

namespace es = platform::stand_in::event_store;

inline constexpr double kDay = 86'400'000;
inline constexpr double kT0 = 1'700'000'000'000;  // milliseconds

// An occurrence from `start` to `end` milliseconds.
inline platform::event_store::Event occurrence(std::optional<std::string> id, std::optional<std::string> title,
                                               double start, double end) {
  platform::event_store::Event e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.start = start / 1000;
  e.end = end / 1000;
  return e;
}

// Pins the local time zone (TZ) for its life.
class ScopedZone {
 public:
  explicit ScopedZone(const char* name) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", name, 1);
  }
  ~ScopedZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

class StoreScene : public ::testing::Test {
 public:
  void SetUp() override {
    clock = std::make_shared<velk::ManualClock>();
    shell = testing_support::make_shell_app();
    shell.app->set_clock(clock);
  }

  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return finish(name, start_call(name, std::move(payload)));
  }
  std::future<tk::Answer> start_call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::start_call(*shell.app, name, std::move(payload));
  }
  tk::Answer finish(const std::string& name, std::future<tk::Answer> answer) {
    auto a = testing_support::await_call(*shell.app, std::move(answer));
    EXPECT_EQ(es::live_stores(), 0) << name << " left a store open";
    return a;
  }
  // The JSON of a call that must succeed (a discarded value otherwise).
  tk::Json answer(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value().json : tk::Json(tk::Json::value_t::discarded);
  }
  // The error text of a call that must fail.
  std::string error(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? tk::to_text(a.value().json) : "");
    return a.ok() ? std::string("(answered)") : a.error();
  }
  // Waits (really, bounded) until `n` waits of the clock are under way.
  bool waiting(size_t n = 1) const {
    return testing_support::eventually([&] { return clock->waiting() >= n; });
  }

  std::shared_ptr<velk::ManualClock> clock;
  testing_support::HeadlessApp shell;
};

}  // namespace store_support
