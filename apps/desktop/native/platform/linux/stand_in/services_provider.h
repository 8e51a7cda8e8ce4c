#pragma once
// Test controls of the Services menu.
#include <string_view>

#include "platform/linux/services_provider_world.h"

namespace platform::stand_in {

// The person picks an entry: AppKit sends `message` ("askVelk",
// "readWithVelk", "handToVelk") with the pasteboard of the selection. False
// when no registered provider answers the message.
bool pick_service(std::string_view message, const Pasteboard& pb);
using ServicesRegistration = world::ServicesRegistration;
ServicesRegistration services_registration();
void reset_services();

}  // namespace platform::stand_in
