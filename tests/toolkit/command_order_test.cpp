// The order calls reach the dispatcher in, as the bodies that ask for it see
// it, whatever order their work then runs in.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"
#include "toolkit/cmd/table.h"

namespace {

using tk::cmd::Arrival;

// What each body was handed, by the tag its call carried.
struct ArrivalsSeen {
  std::mutex mu;
  std::map<std::string, Arrival> by_tag;
  void note(const std::string& tag, Arrival arrival) {
    std::lock_guard lock(mu);
    by_tag[tag] = arrival;
  }
};

ArrivalsSeen& arrivals_seen() {
  static auto* s = new ArrivalsSeen;
  return *s;
}

void note_arrival(tk::App&, Arrival arrival, std::string tag) { arrivals_seen().note(tag, arrival); }
std::string note_arrival_on_main(tk::App&, Arrival arrival, std::string tag) {
  arrivals_seen().note(tag, arrival);
  return tag;
}
std::string tag_alone(std::string tag) { return tag; }

const tk::cmd::Table& order_table() {
  using namespace tk::cmd;
  static const auto* t = new Table({
      row("test_note_off_main", off_main, note_arrival, param<std::string>("tag")),
      row("test_note_pool", pool, note_arrival, param<std::string>("tag")),
      row("test_note_on_main", main_thread, note_arrival_on_main, param<std::string>("tag")),
      row("test_plain", off_main, tag_alone, param<std::string>("tag")),
  });
  return *t;
}

std::future<tk::Answer> dispatch_tagged(tk::App& app, const std::string& name, const std::string& tag) {
  auto promise = std::make_shared<std::promise<tk::Answer>>();
  auto answer = promise->get_future();
  tk::Invoke call;
  call.name = name;
  call.payload = tk::Json{{"tag", tag}};
  tk::Reply reply = [promise](tk::Answer a) { promise->set_value(std::move(a)); };
  EXPECT_TRUE(order_table().dispatch(app, call, reply)) << name;
  return answer;
}

TEST(CommandOrder, BodiesSeeTheOrderTheirCallsReachedTheDispatcher) {
  {
    std::lock_guard lock(arrivals_seen().mu);
    arrivals_seen().by_tag.clear();
  }
  auto h = testing_support::make_app();
  std::vector<std::future<tk::Answer>> answers;
  {
    // The calls that go to a worker wait; the one on the main thread runs at
    // once, before the work of the calls that came first.
    testing_support::HeldWorkers workers(h.app->runtime());
    ASSERT_TRUE(workers.held());
    answers.push_back(dispatch_tagged(*h.app, "test_note_off_main", "first"));
    answers.push_back(dispatch_tagged(*h.app, "test_note_pool", "second"));
    answers.push_back(dispatch_tagged(*h.app, "test_note_on_main", "third"));
    {
      std::lock_guard lock(arrivals_seen().mu);
      EXPECT_EQ(arrivals_seen().by_tag.count("first"), 0u);
      EXPECT_EQ(arrivals_seen().by_tag.count("third"), 1u);
    }
    answers.push_back(dispatch_tagged(*h.app, "test_note_off_main", "fourth"));
    answers.push_back(dispatch_tagged(*h.app, "test_plain", "fifth"));
  }
  for (auto& a : answers) {
    auto answer = testing_support::await_call(*h.app, std::move(a));
    ASSERT_TRUE(answer.ok()) << answer.error();
  }
  const Arrival later = tk::cmd::arrive();
  std::lock_guard lock(arrivals_seen().mu);
  const auto& by_tag = arrivals_seen().by_tag;
  ASSERT_EQ(by_tag.size(), 4u);
  EXPECT_LT(by_tag.at("first"), by_tag.at("second"));
  EXPECT_LT(by_tag.at("second"), by_tag.at("third"));
  EXPECT_LT(by_tag.at("third"), by_tag.at("fourth"));
  // Work the program begins itself comes after every call taken so far.
  EXPECT_LT(by_tag.at("fourth"), later);
}

}  // namespace
