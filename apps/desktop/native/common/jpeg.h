#pragma once
// Pictures made into JPEGs for a model to look at.
#include <string>

#include "util/result.h"

namespace files {

// The picture at `path` as a JPEG of quality 80 whose longest side is at
// most 1600 pixels: the JPEG's raw bytes, made by sips into a scratch file
// that is removed afterwards. Any failure: "It could not be made into a
// picture.". The input file is neither changed nor removed.
velk::Result<std::string> jpeg(const std::string& path);

}  // namespace files
