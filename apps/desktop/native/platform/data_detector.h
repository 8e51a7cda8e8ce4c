#pragma once
// The system's data detectors (dates, addresses, links, phone numbers,
// transit information) and its language tagger, each run over one text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A match's kind, numbered as the system's text-checking result types are;
// a detector may also report kinds outside these.
inline constexpr uint64_t kMatchDate = 8;
inline constexpr uint64_t kMatchAddress = 16;
inline constexpr uint64_t kMatchLink = 32;
inline constexpr uint64_t kMatchPhoneNumber = 2048;
inline constexpr uint64_t kMatchTransit = 4096;

struct DetectorMatch {
  uint64_t type = 0;
  // In UTF-16 code units of the text. Taken as the detector gives it: it may
  // reach past the text's end, or start inside a surrogate pair.
  uint64_t location = 0, length = 0;
  std::optional<double> date;      // seconds since 1970
  std::optional<std::string> url;  // the link's absolute form
  std::optional<std::string> phone_number;
  std::optional<std::string> airline, flight;
};

// Every match in `text` (valid UTF-8) in the detector's order; nothing when
// the detector cannot be made. Safe from any thread.
std::optional<std::vector<DetectorMatch>> detect_data(std::string_view text);

// The dominant language of `text` (valid UTF-8) as the system tags it ("fr",
// "zh-Hans"); "und", "" or nothing when it determines none. Safe from any
// thread.
std::optional<std::string> dominant_language(std::string_view text);

}  // namespace platform
