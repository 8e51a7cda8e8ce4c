#pragma once
// A script that the detectors answer from while the stand-in's controls set
// one; the program never does.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_detector.h"

namespace platform::world {

struct DetectorScript {
  // Nothing: the detector cannot be made.
  std::optional<std::vector<DetectorMatch>> matches = std::vector<DetectorMatch>{};
  std::optional<std::string> language;
};

// What the script was asked while it was set.
struct DetectorCalls {
  size_t detector = 0, tagger = 0;
  std::vector<std::string> texts;  // each text handed to either, in order
};

struct DetectorScriptState {
  std::mutex mu;
  std::optional<DetectorScript> script;
  DetectorCalls calls;
};

// Never destroyed: detection runs on the blocking pool.
DetectorScriptState& detector_script();

}  // namespace platform::world
