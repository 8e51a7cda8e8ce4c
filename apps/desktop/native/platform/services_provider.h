#pragma once
// The Services menu: the object that AppKit calls when the person picks one
// of the program's entries in another app.
#include <functional>
#include <string>
#include <string_view>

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

// The Linux stand-in's controls.
namespace stand_in {
// The person picks an entry: AppKit sends `message` ("askVelk",
// "readWithVelk", "handToVelk") with the pasteboard of the selection. False
// when no registered provider answers the message.
bool pick_service(std::string_view message, const Pasteboard& pb);
struct ServicesRegistration {
  int registrations = 0;  // providers registered so far
  std::string name;       // the last name registered under
};
ServicesRegistration services_registration();
void reset_services();
}  // namespace stand_in

}  // namespace platform
