/*
 * Sets and reads the scripted grants and request counts. The grants and microphone count share a
 * mutex, while the Accessibility prompt count is used without it and survives set_grants().
 */
#include "platform/linux/stand_in/permissions.h"

namespace platform::stand_in {

void set_grants(Grants grants) {
  auto& p = world::permissions();
  std::lock_guard lock(p.mu);
  p.grants = std::move(grants);
  p.microphone_requests = 0;
}

Grants grants() {
  auto& p = world::permissions();
  std::lock_guard lock(p.mu);
  return p.grants;
}

int microphone_requests() {
  auto& p = world::permissions();
  std::lock_guard lock(p.mu);
  return p.microphone_requests;
}

int accessibility_prompts() { return world::permissions().trust_prompts.load(); }
void reset_accessibility_prompts() { world::permissions().trust_prompts = 0; }

}  // namespace platform::stand_in
