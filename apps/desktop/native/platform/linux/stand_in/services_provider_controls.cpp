/*
 * Plays the Services menu for the tests by looking up the registered provider's handler for a
 * message and calling it.
 */
#include "platform/linux/stand_in/services_provider.h"

namespace platform::stand_in {

bool pick_service(std::string_view message, const Pasteboard& pb) {
  std::function<void(const Pasteboard&)> handler;
  {
    auto& r = world::services_registry();
    std::lock_guard lock(r.mu);
    if (message == "askVelk") handler = r.provider.ask_velk;
    if (message == "readWithVelk") handler = r.provider.read_with_velk;
    if (message == "handToVelk") handler = r.provider.hand_to_velk;
  }
  // Empty for an unknown message as well as for an unset handler. The call below runs outside the
  // lock, on a copy.
  if (!handler) return false;
  handler(pb);
  return true;
}

ServicesRegistration services_registration() {
  auto& r = world::services_registry();
  std::lock_guard lock(r.mu);
  return r.registration;
}

void reset_services() {
  auto& r = world::services_registry();
  std::lock_guard lock(r.mu);
  r.provider = {};
  r.registration = {};
}

}  // namespace platform::stand_in
