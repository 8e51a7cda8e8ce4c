#pragma once
// A value shared between threads, kept with its mutex: the only ways to reach
// it take the lock, so "hold mu while touching x" lives in the type rather
// than in a comment.
//
//   velk::Guarded<std::map<int, Job>> jobs;
//   jobs.with([&](auto& map) { map.erase(id); });
//   auto locked = jobs.lock();          // held until `locked` goes
//   if (locked->empty()) ...;
#include <mutex>
#include <type_traits>
#include <utility>

namespace velk {

template <class T>
class Guarded {
 public:
  // The value and its lock, held for the view's life.
  template <class U>
  class Locked {
   public:
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }
    // The lock itself, for waiting on a condition variable (through the
    // clock) while the view is held.
    std::unique_lock<std::mutex>& held() { return lock_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, U& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  template <class... Args>
  requires std::is_constructible_v<T, Args...>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<T> lock() { return Locked<T>(mu_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mu_, value_); }

  // Calls fn(value) under the lock and answers what it answers.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard hold(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard hold(mu_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace velk
