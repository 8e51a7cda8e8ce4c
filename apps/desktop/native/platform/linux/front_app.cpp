#include <mutex>

#include "platform/front_app.h"

namespace platform {
namespace {

struct Front {
  std::mutex mu;
  std::optional<std::string> bundle_id;
};

// Never destroyed: threads still running at exit may ask.
Front& front() {
  static auto* f = new Front;
  return *f;
}

}  // namespace

void stand_in::set_front_bundle_id(std::optional<std::string> bundle_id) {
  auto& f = front();
  std::lock_guard lock(f.mu);
  f.bundle_id = std::move(bundle_id);
}

std::optional<std::string> front_bundle_id() {
  auto& f = front();
  std::lock_guard lock(f.mu);
  return f.bundle_id;
}

}  // namespace platform
