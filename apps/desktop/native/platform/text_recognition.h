#pragma once
// Text recognition on a picture file: one piece of text per line found, with
// its box in the picture's normalised space (0 to 1 on each axis, origin at
// the bottom left, y growing upward).
#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct RecognizedLine {
  std::string text;  // as recognised, untouched
  double x = 0;      // left edge
  double y = 0;      // bottom edge
  double height = 0;
};

// Reads the picture at `path` and recognises its text, in a process of its
// own that may take `processor_budget` of processor time; the calling thread
// waits for it. The file is neither changed nor removed. Errors are sentences
// for the person (see the README's "Text recognition").
velk::Result<std::vector<RecognizedLine>> recognize_text(const std::string& path,
                                                         std::chrono::milliseconds processor_budget);

}  // namespace platform
