#pragma once
// What the data detectors take from libphonenumber and CLD2. In the program
// they live in a module, opened at the first detection.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detector_libraries {

struct PhoneNumber {
  size_t start = 0;  // a byte offset into the text, as the library gives it
  std::string raw;   // as written there
};

// The valid phone numbers in `text` (UTF-8), national ones as `region` (two
// letters, or "ZZ" for none) writes them, in order; nothing when the library
// cannot be loaded.
std::optional<std::vector<PhoneNumber>> phone_numbers(std::string_view text, const std::string& region);

// CLD2's code of the language of `text` (UTF-8 fit for interchange, at most
// INT_MAX bytes), "" when it has none; nothing when the library cannot be
// loaded.
std::optional<std::string> language(std::string_view text);

}  // namespace platform::detector_libraries

namespace platform::detectors_module {

inline constexpr const char* kFile = "libvelk_detectors.so";
inline constexpr const char* kEntry = "velk_detectors_module";

struct Table {
  decltype(&detector_libraries::phone_numbers) phone_numbers;
  decltype(&detector_libraries::language) language;
};

}  // namespace platform::detectors_module
