#pragma once
#include <memory>
#include <mutex>

namespace audio {

class Tap;

// The running system-audio tap, if any.
struct SystemTap {
  std::mutex mu;
  std::shared_ptr<Tap> tap;
};

}  // namespace audio
