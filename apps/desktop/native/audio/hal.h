#pragma once
// The audio hardware's property readers, and the text in which a failed
// call's status is reported.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"

namespace audio::hal {

using platform::audio::ObjectId;
using platform::audio::Status;

// A value read, or the status of the call that failed.
template <class T>
struct Got {
  T value{};
  Status status = platform::audio::kNoErr;
  bool ok() const { return status == platform::audio::kNoErr; }
};

// "{code} ('{four characters}')": the signed decimal, then the four bytes
// from the most significant, each outside 32..126 shown as "?".
std::string status_str(Status status);
// The four characters alone ("lpcm"), each outside 32..126 shown as "?".
std::string four_chars(uint32_t code);

// A fixed-size property in the global scope, main element. A read that
// gives fewer bytes than the value holds fails with kErrBadPropertySize.
template <class T>
Got<T> get_scalar(ObjectId object, uint32_t selector) {
  Got<T> got;
  uint32_t size = sizeof(T);
  got.status = platform::audio::property_data(object, {selector}, {}, &size, &got.value);
  if (got.ok() && size != sizeof(T)) got.status = platform::audio::kErrBadPropertySize;
  return got;
}

// A string property in the global scope; empty when no string is given.
Got<std::string> get_cfstring(ObjectId object, uint32_t selector);

// A list of 32-bit values: its size first, then the data, cut to what the
// read gave. Under 4 bytes is an empty list, not read.
Got<std::vector<uint32_t>> get_array_in_scope(ObjectId object, uint32_t selector, uint32_t scope);

}  // namespace audio::hal
