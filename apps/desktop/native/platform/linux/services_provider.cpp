/*
 * Keeps one services provider in a process-wide registry: registering again replaces provider and
 * name under the mutex, while the count of registrations grows.
 */
#include <mutex>

#include "platform/linux/services_provider_world.h"
#include "platform/services_provider.h"

namespace platform {

world::ServicesRegistry& world::services_registry() {
  static auto* r = new ServicesRegistry;
  return *r;
}

void register_services_provider(const std::string& name, ServicesProvider provider) {
  auto& r = world::services_registry();
  std::lock_guard lock(r.mu);
  r.provider = std::move(provider);
  ++r.registration.registrations;
  r.registration.name = name;
}

}  // namespace platform
