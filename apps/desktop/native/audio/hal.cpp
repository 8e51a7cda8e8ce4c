/*
 * Reads properties of audio objects through the platform layer and words status codes for error
 * messages. The value stays empty when a reader here fails, so callers check ok() before they
 * trust it.
 */
#include "audio/hal.h"

#include <fmt/format.h>

namespace audio::hal {

std::string four_chars(uint32_t code) {
  std::string chars(4, '?');
  for (int i = 0; i < 4; ++i) {
    // The shifts are 24, 16, 8 and 0, so 0x6C70636D reads "lpcm".
    const auto c = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xFF);
    if (c >= 32 && c <= 126) chars[size_t(i)] = static_cast<char>(c);
  }
  return chars;
}

std::string status_str(Status status) {
  return fmt::format("{} ('{}')", status, four_chars(static_cast<uint32_t>(status)));
}

Got<std::string> get_cfstring(ObjectId object, uint32_t selector) {
  Got<std::string> got;
  std::optional<std::string> text;
  got.status = platform::audio::property_string(object, {selector}, &text);
  if (got.ok() && text) got.value = std::move(*text);
  return got;
}

Got<std::vector<uint32_t>> get_array_in_scope(ObjectId object, uint32_t selector, uint32_t scope) {
  Got<std::vector<uint32_t>> got;
  const platform::audio::PropertyAddress address{selector, scope};
  uint32_t size = 0;
  got.status = platform::audio::property_size(object, address, {}, &size);
  if (!got.ok() || size < sizeof(uint32_t)) return got;
  got.value.resize(size / sizeof(uint32_t));
  // Room in bytes going in, bytes given coming out.
  uint32_t read = static_cast<uint32_t>(got.value.size() * sizeof(uint32_t));
  got.status = platform::audio::property_data(object, address, {}, &read, got.value.data());
  if (!got.ok()) {
    got.value.clear();
    return got;
  }
  // The list can shrink between the two calls: 8 bytes read into room for 3 values keeps 2, so no
  // zero filler passes for an entry.
  got.value.resize(std::min<size_t>(got.value.size(), read / sizeof(uint32_t)));
  return got;
}

}  // namespace audio::hal
