#pragma once
// Grabs of a box of the screen that the person chooses: its words in reading
// order, or a JPEG of it.
#include <optional>
#include <string>

#include "util/result.h"

namespace ocr {

// Lets the person choose a box into a scratch PNG: its path, nothing when no
// file was written, or the runner's error.
velk::Result<std::optional<std::string>> capture();
// The words of a chosen box ("" for none), nothing when none was chosen.
velk::Result<std::optional<std::string>> grab();
// The chosen box as a base64 JPEG, nothing when none was chosen.
velk::Result<std::optional<std::string>> grab_picture();

}  // namespace ocr
