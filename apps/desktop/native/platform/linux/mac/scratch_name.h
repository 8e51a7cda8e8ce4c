#pragma once
// The hidden name velk-mac writes a new file under where the file system makes
// no unnamed files: ".velk-sips-{its pid}-{16 lowercase hex digits}", beside
// the file it becomes. The program looks for it after a run it ended.
#include <cstddef>
#include <string_view>

namespace velk_mac {

inline constexpr std::string_view kScratchPrefix = ".velk-sips-";
inline constexpr size_t kScratchRandomDigits = 16;

}  // namespace velk_mac
