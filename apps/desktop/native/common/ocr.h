#pragma once
// Text recognition of picture files, put into reading order: rows from the
// top of the picture down, the pieces of each row from left to right.
#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace ocr {

// One piece of recognised text, its box in the picture's normalised space
// (origin at the bottom left, y growing upward); the width is not kept.
struct Line {
  std::string text;
  double x = 0;
  double y = 0;
  double height = 0;
};

// Rows by centre, top first (a stable sort, IEEE 754 total order); a line
// joins the row whose first line's centre is less than half the larger
// height away. In a row: left to right, texts trimmed, blank ones dropped,
// joined by two spaces. Rows joined by "\n", blank rows dropped.
std::string in_reading_order(std::vector<Line> lines);

// The processor time one recognition may take, its decoding included: three
// times what a 7071 × 7071 grey picture of text from a lossy HEIC (the pixel
// cap) takes, and about what a whole 7680 × 4320 screen of small text does.
inline constexpr std::chrono::milliseconds kProcessorBudget{60'000};

// The text of the picture at `path` in reading order ("" for none), or the
// recognition's error sentence. The file is neither changed nor removed. A
// file that begins as ISO media (a HEIF) is read as sips makes it into a
// PNG; what sips refuses is no picture. The picture is decoded and read in a
// process of its own, which may take `processor_budget` of processor time
// (for a HEIF, after sips): past it, "Reading the picture's text took too
// long."; when that process fails otherwise, "The picture could not be
// read.".
velk::Result<std::string> recognize(const std::string& path,
                                    std::chrono::milliseconds processor_budget = kProcessorBudget);

}  // namespace ocr
