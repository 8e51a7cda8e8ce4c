#pragma once
// The Services menu: the object that AppKit calls when the person picks one
// of the program's entries in another app.
#include <functional>
#include <string>

#include "platform/pasteboard.h"

namespace platform {

// One handler per message of the bundle's Services declarations. AppKit
// calls them on the main thread; none of them reports an error back.
struct ServicesProvider {
  std::function<void(const Pasteboard&)> ask_velk;        // askVelk:userData:error:
  std::function<void(const Pasteboard&)> read_with_velk;  // readWithVelk:userData:error:
  std::function<void(const Pasteboard&)> hand_to_velk;    // handToVelk:userData:error:
};

// Makes `provider` the application's Services provider, registers it under
// `name` and has the system read the bundle's Services declarations again.
// Main thread; the provider lives for the rest of the process.
void register_services_provider(const std::string& name, ServicesProvider provider);

}  // namespace platform
