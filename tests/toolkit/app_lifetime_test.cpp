// The application handle's end: work still running on its pool is joined
// before anything that work can reach is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, state_gone = false, job_done = false;
  bool job_done_when_state_went = false;
};

// A managed state that notes whether the pool's work had ended when it went.
struct Watched {
  std::shared_ptr<Signals> s;
  ~Watched() {
    std::unique_lock lock(s->mu);
    s->job_done_when_state_went = s->job_done;
    s->state_gone = true;
    s->cv.notify_all();
    // Gives running work the chance to reach into the handle now, as it
    // would if the handle let it run on.
    s->cv.wait_for(lock, 5s, [&] { return s->job_done; });
  }
};

}  // namespace

TEST(AppLifetime, BlockingWorkStillRunningEndsBeforeTheStatesAndWindowsItReaches) {
  auto h = testing_support::make_app({testing_support::window("main")});
  tk::App& app = *h.app;
  ASSERT_TRUE(app.register_panel_class({"pointer-panel", false, false}).ok());
  auto s = std::make_shared<Signals>();
  app.manage(std::make_shared<Watched>(Watched{s}));

  tk::Job job;
  job.run = [&app, s] {
    {
      std::unique_lock lock(s->mu);
      s->started = true;
      s->cv.notify_all();
      // Busy until the handle's states are going, or for a while when the
      // handle (rightly) waits for this work first.
      s->cv.wait_for(lock, 1s, [&] { return s->state_gone; });
    }
    // What a command body does: reach the handle's windows and panel classes.
    (void)app.register_panel_class({"pointer-panel", false, false});
    (void)app.window("main");
    std::lock_guard lock(s->mu);
    s->job_done = true;
    s->cv.notify_all();
  };
  app.runtime().spawn_blocking(std::move(job));
  {
    std::unique_lock lock(s->mu);
    ASSERT_TRUE(s->cv.wait_for(lock, 10s, [&] { return s->started; }));
  }

  h.app.reset();
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->state_gone);
  EXPECT_TRUE(s->job_done_when_state_went) << "the states went while pool work could still reach them";
}
