/*
 * Sets, clears and reads back the detector's scripted answer and its call counts, each under the
 * shared state's mutex; scripting anew keeps the counts.
 */
#include "platform/linux/stand_in/data_detector.h"

namespace platform::stand_in {

void script_detector(DetectorScript script) {
  auto& s = world::detector_script();
  std::lock_guard lock(s.mu);
  s.script = std::move(script);
}

void reset_detector() {
  auto& s = world::detector_script();
  std::lock_guard lock(s.mu);
  s.script.reset();
  s.calls = {};
}

DetectorCalls detector_calls() {
  auto& s = world::detector_script();
  std::lock_guard lock(s.mu);
  return s.calls;
}

}  // namespace platform::stand_in
