#include <mutex>

#include "platform/services_provider.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mu;
  ServicesProvider provider;
  stand_in::ServicesRegistration registration;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void register_services_provider(const std::string& name, ServicesProvider provider) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.provider = std::move(provider);
  ++r.registration.registrations;
  r.registration.name = name;
}

bool stand_in::pick_service(std::string_view message, const Pasteboard& pb) {
  std::function<void(const Pasteboard&)> handler;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (message == "askVelk") handler = r.provider.ask_velk;
    if (message == "readWithVelk") handler = r.provider.read_with_velk;
    if (message == "handToVelk") handler = r.provider.hand_to_velk;
  }
  if (!handler) return false;
  handler(pb);
  return true;
}

stand_in::ServicesRegistration stand_in::services_registration() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.registration;
}

void stand_in::reset_services() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.provider = {};
  r.registration = {};
}

}  // namespace platform
