#pragma once
// Test controls of the data detector and the language tagger: a script that
// answers in place of the Linux detectors, with given matches and a given
// tag, including what those detectors never produce (dates, addresses,
// flights, ranges past the end).
#include "platform/linux/data_detector_world.h"

namespace platform::stand_in {

using DetectorScript = world::DetectorScript;

// From now on detect_data and dominant_language answer from the script.
void script_detector(DetectorScript script);
// Back to the Linux detectors; the counts start again from 0.
void reset_detector();

using DetectorCalls = world::DetectorCalls;
DetectorCalls detector_calls();

}  // namespace platform::stand_in
