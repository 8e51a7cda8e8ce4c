#pragma once
// Reading an HTTPS address whole, within limits on how long it may take and
// how much it may bring; redirects are followed to HTTPS addresses only.
#include <chrono>
#include <cstdint>
#include <string>

namespace platform::https {

struct Limits {
  std::string ca_file;  // extra certificate authorities; empty: the system's
  std::chrono::milliseconds connect{15'000};
  // A transfer slower than this many bytes a second for this long gives up.
  long low_speed_bytes = 16;
  std::chrono::seconds low_speed_time{30};
  // No transfer, however steady, lasts longer than this.
  std::chrono::milliseconds transfer{std::chrono::minutes(30)};
  uint64_t cap = 0;  // bytes
  std::string user_agent;
};

struct Fetched {
  enum class Outcome { Done, TooLarge, NotStarted, Failed };
  Outcome outcome = Outcome::NotStarted;
  std::string body;    // Done: the whole answer
  std::string reason;  // Failed: why, as the library words it
};

// Whether HTTPS can be reached here: false when the library that does it
// cannot be loaded, every fetch then not started.
bool available();

Fetched get(const std::string& url, const Limits& limits);

}  // namespace platform::https
