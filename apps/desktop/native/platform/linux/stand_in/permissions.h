#pragma once
// Test controls of the grants: what the system answers, and the count of
// microphone requests and Accessibility prompts.
#include "platform/linux/permissions_world.h"

namespace platform::stand_in {

using Grants = world::Grants;

// Also starts the count of microphone requests again.
void set_grants(Grants grants);
Grants grants();
int microphone_requests();
int accessibility_prompts();
void reset_accessibility_prompts();

}  // namespace platform::stand_in
