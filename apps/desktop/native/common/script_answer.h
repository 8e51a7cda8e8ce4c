#pragma once
// Reading a script's answer in place, for the apps whose answers the shared
// `table` does not fit: a last field that keeps its separators, line ends
// dropped each app's own way, and the decimal numbers the scripts write.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace actions::applescript {

// `s` split at every `sep`. With `max` above 0, at most `max` pieces: the
// last holds the rest, separators included. An empty text is one empty piece.
std::vector<std::string_view> split_at(std::string_view s, char sep, size_t max = 0);

// `s` without every line feed and carriage return at its end.
std::string_view without_line_ends(std::string_view s);

// A decimal number of digits only after an optional "+"; nothing for an empty
// text, any other character or a value beyond 64 bits.
std::optional<uint64_t> read_unsigned(std::string_view s);
// The same with an optional "+" or "-".
std::optional<int64_t> read_signed(std::string_view s);

}  // namespace actions::applescript
