#pragma once
// Helpers shared by the tests: a headless app, free ports, raw HTTP.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/headless/headless.h"

namespace testing_support {

// How long a test waits for what is sure to come (an answer, a page, an
// event) before it calls it lost. Never reached by a program that works,
// however busy the machine: CI shares two cores with other jobs, under the
// sanitizers too, where a call that takes a tenth of a second alone can take
// a minute. Only a test that fails waits this long.
inline constexpr std::chrono::seconds kEventBound{180};

// `piece` `n` times over.
inline std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct HeadlessApp {
  tk::HeadlessBackend* backend;  // owned by app
  std::unique_ptr<tk::App> app;
};

// An app on the headless backend with the given windows already made (hidden
// unless `visible`), as start-up leaves them.
HeadlessApp make_app(std::vector<tk::WindowConfig> windows = {});
tk::WindowConfig window(const std::string& label, bool visible = false);

// An app as start-up makes it: the compiled-in access rules, the dispatcher,
// the shell's states, and the four windows "main", "notch", "pet", "entry".
HeadlessApp make_shell_app();

// A page's call through the whole command path, waited for (the main queue
// is run meanwhile). The page is the main window's unless told otherwise.
inline constexpr const char* kMainPage = "http://localhost:24752/";
inline constexpr const char* kPanelPage = "velk://localhost/notch.html";
tk::Answer call(tk::App& app, const std::string& name, tk::Json payload = tk::Json::object(),
                const std::string& label = "main", const std::string& page = kMainPage);
// The same call begun and not waited for: the answer comes once the main
// queue runs (await_call runs it).
std::future<tk::Answer> start_call(tk::App& app, const std::string& name, tk::Json payload = tk::Json::object(),
                                   const std::string& label = "main", const std::string& page = kMainPage);
// Waits (really, at most kEventBound) for a call begun with start_call, running the
// main queue meanwhile.
tk::Answer await_call(tk::App& app, std::future<tk::Answer> answer);
// The same with the payload as the page's JSON text, repeated keys and all.
tk::Answer call_text(tk::App& app, const std::string& name, std::string_view payload);
// The same with a raw byte payload.
tk::Answer call_bytes(tk::App& app, const std::string& name, std::string bytes);

// Every task worker of a runtime kept busy until let_go(): a call's task then
// waits in the queue, none of its work begun.
class HeldWorkers {
 public:
  explicit HeldWorkers(tk::Runtime& runtime) : shared_(std::make_shared<Shared>()) {
    const unsigned workers = runtime.task_workers();
    for (unsigned i = 0; i < workers; ++i) {
      tk::Job job;
      job.run = [shared = shared_] {
        std::unique_lock lock(shared->mu);
        ++shared->holding;
        shared->cv.notify_all();
        shared->cv.wait(lock, [&] { return shared->let_go; });
      };
      runtime.spawn(std::move(job));
    }
    std::unique_lock lock(shared_->mu);
    held_ = shared_->cv.wait_for(lock, kEventBound, [&] { return shared_->holding == workers; });
  }
  ~HeldWorkers() { let_go(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  // Whether every worker was reached.
  bool held() const { return held_; }
  void let_go() {
    std::lock_guard lock(shared_->mu);
    shared_->let_go = true;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    unsigned holding = 0;
    bool let_go = false;
  };
  std::shared_ptr<Shared> shared_;
  bool held_ = false;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port();

// A TCP connection to 127.0.0.1:port (begun, when `nonblocking`); -1 when
// none could be made.
int connect_loopback(uint16_t port, bool nonblocking = false);

// Sends raw bytes to 127.0.0.1:port and returns what comes back until the
// server closes the connection (or `timeout_ms` passes).
std::string raw_http(uint16_t port, const std::string& request, int timeout_ms = 3000);

// Waits (really, bounded) until `done` holds, for what another thread or
// process brings about; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventBound);

// The exit status of child `pid` (128 + the signal when a signal ended it);
// -1, with the child killed, when it does not end within `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit);

// What happens to one file or folder from now on, as inotify tells it: the
// events of `mask` (IN_OPEN, IN_CREATE, ...), each with the name of the entry
// of a watched folder that it concerns.
class Watch {
 public:
  Watch(const std::filesystem::path& path, uint32_t mask);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // The names of the events so far, once there are at least `count` of them
  // or `limit` has passed.
  const std::vector<std::string>& seen(size_t count = 0, std::chrono::milliseconds limit = {});

 private:
  int fd_ = -1;
  std::vector<std::string> seen_;
};

}  // namespace testing_support
