#pragma once
// The internet test: the system's network-quality report in a few figures.
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/command.h"
#include "util/result.h"

namespace network {

struct Quality {
  double download_mbps = 0, upload_mbps = 0;
  std::optional<double> responsiveness, idle_latency_ms;
  std::optional<std::string> interface;
};
void to_json(tk::Json& j, const Quality& q);

// The report's figures; nothing when it is not JSON or has no finite
// "dl_throughput". A number too large for a double counts as no number.
std::optional<Quality> parse(std::string_view report);
velk::Result<Quality> test();

}  // namespace network
