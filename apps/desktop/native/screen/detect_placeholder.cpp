// Replaced by the data detectors; finds nothing until they are linked in.
#include "screen/detect.h"

namespace detect {

tk::Json detect(std::string_view) {
  tk::Json j = tk::Json::object();
  j["found"] = tk::Json::array();
  j["language"] = nullptr;
  return j;
}

}  // namespace detect
