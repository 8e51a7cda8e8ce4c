#pragma once
// What the system's data detectors find in a copied text (dates, flights,
// phone numbers, links, addresses) and the language it is written in.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/command.h"

namespace detect {

// In every kind, `text` is the matched words trimmed of white space; never
// empty.
struct Date {
  std::string text;
  double at = 0;  // milliseconds since 1970
};
struct Flight {
  std::string text;
  std::optional<std::string> airline, flight;
};
struct Phone {
  std::string text;
  std::string number;  // the detector's number, else the same as `text`
};
struct Link {
  std::string text;
  std::string url;  // absolute
};
struct Address {
  std::string text;
};

using Found = std::variant<Date, Flight, Phone, Link, Address>;

struct Detected {
  std::vector<Found> found;             // in the detector's order, at most 6
  std::optional<std::string> language;  // a tag such as "fr" or "zh-Hans"
};

inline constexpr size_t kPrefixScalars = 4000;
inline constexpr size_t kMaxFound = 6;

// Looks at the first 4,000 characters of `text` only. Keeps no state; safe
// from any thread. Invalid UTF-8 is read with U+FFFD in its place.
Detected detect_records(std::string_view text);

// {"kind": ..., then the kind's keys}.
void to_json(tk::Json& j, const Found& found);
// {"found": [...], "language": tag or null}.
void to_json(tk::Json& j, const Detected& detected);

// detect_records as JSON.
tk::Json detect(std::string_view text);

}  // namespace detect
