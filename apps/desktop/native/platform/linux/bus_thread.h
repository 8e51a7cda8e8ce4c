#pragma once
// A session-bus connection that lives as long as the process, with its loop on
// a thread of its own. sd-bus connections are not shared between threads, so
// every touch of the bus is work posted to that thread.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace platform::linux_bus {

class BusThread {
 public:
  using Work = std::function<void(sd_bus*)>;

  // Opens the session bus and starts the loop on a thread named `name` the
  // first time; false when there is no session bus.
  bool ensure(const char* name) {
    std::lock_guard lock(mu_);
    if (started_) return bus_ != nullptr;
    started_ = true;
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this, n = std::string(name).substr(0, 15)] {
      pthread_setname_np(pthread_self(), n.c_str());
      loop();
    }).detach();
    return true;
  }

  // Runs `work` on the loop's thread, in the order posted.
  void post(Work work) {
    {
      std::lock_guard lock(mu_);
      if (bus_ == nullptr) return;
      queue_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void run_queue() {
    for (;;) {
      Work work;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work(bus_);
    }
  }

  void loop() {
    for (;;) {
      run_queue();
      int r = 0;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away: nothing more is heard
      pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
      uint64_t until = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
        timeout = until <= now_us ? 0 : int(std::min<uint64_t>((until - now_us + 999) / 1000, 60'000));
      }
      if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  std::deque<Work> queue_;
};

}  // namespace platform::linux_bus
