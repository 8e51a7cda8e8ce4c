#pragma once
// One result that may come after its waiter has given up: a permission asked
// of the system, a reply with a deadline. Whichever comes first, the answer
// or the deadline, wins, once; whatever comes after is dropped. The channel
// is shared by the waiter and every sender, so a late answer lands in the
// channel, never on a waiter's stack that is gone.
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "util/clock.h"
#include "util/guarded.h"

namespace velk {

template <class T>
class OneShot {
  struct Slot {
    std::optional<T> value;
    bool closed = false;  // the waiter stopped waiting
  };
  struct Channel {
    Guarded<Slot> slot;
    std::condition_variable arrived;
  };

 public:
  // Hands in the answer, from any thread, at any time, as often as it
  // likes: true when this is the answer that counts.
  class Sender {
   public:
    bool operator()(T value) const {
      auto slot = channel_->slot.lock();
      if (slot->value || slot->closed) return false;
      slot->value = std::move(value);
      channel_->arrived.notify_all();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
  };

  Sender sender() const { return Sender(channel_); }

  // Waits on `clock` at most `limit` for the answer. Nothing when the limit
  // passes first; from then on every answer is dropped.
  std::optional<T> wait_for(Clock& clock, Clock::duration limit) {
    auto slot = channel_->slot.lock();
    clock.wait_for(slot.held(), channel_->arrived, limit, [&] { return slot->value.has_value(); });
    slot->closed = true;
    return std::exchange(slot->value, std::nullopt);
  }

 private:
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

}  // namespace velk
