#pragma once
// Test controls of the data detector and the language tagger: a script that
// answers in place of the Linux detectors, with given matches and a given
// tag, including what those detectors never produce (dates, addresses,
// flights, ranges past the end).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_detector.h"

namespace platform::stand_in {

struct DetectorScript {
  // Nothing: the detector cannot be made.
  std::optional<std::vector<DetectorMatch>> matches = std::vector<DetectorMatch>{};
  std::optional<std::string> language;
};

// From now on detect_data and dominant_language answer from the script.
void script_detector(DetectorScript script);
// Back to the Linux detectors; the counts start again from 0.
void reset_detector();

// What the script was asked while it was set.
struct DetectorCalls {
  size_t detector = 0, tagger = 0;
  std::vector<std::string> texts;  // each text handed to either, in order
};
DetectorCalls detector_calls();

}  // namespace platform::stand_in
