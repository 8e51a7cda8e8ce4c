#pragma once
// The stand-in's count of Accessibility prompts (the grants themselves are
// set through the controls in platform/permissions.h).
namespace platform::stand_in {

int accessibility_prompts();
void reset_accessibility_prompts();

}  // namespace platform::stand_in
