#pragma once
// The provider the program registered, which the stand-in's controls call as
// AppKit would.
#include <mutex>
#include <string>

#include "platform/services_provider.h"

namespace platform::world {

struct ServicesRegistration {
  int registrations = 0;  // providers registered so far
  std::string name;       // the last name registered under
};

struct ServicesRegistry {
  std::mutex mu;
  ServicesProvider provider;
  ServicesRegistration registration;
};

// Never destroyed: the provider lives for the rest of the process.
ServicesRegistry& services_registry();

}  // namespace platform::world
