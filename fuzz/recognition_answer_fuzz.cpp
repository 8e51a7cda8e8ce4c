// What velk-recognize answers, as a hostile recogniser could write it: the
// program's reading of it must answer, never read past the bytes, and take
// only what the recogniser would have written for that answer, byte for
// byte (the reading is strict: one answer, one way to write it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/recognition_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace answer = platform::recognition_answer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto taken = answer::read(bytes);
  if (taken && answer::written(*taken) != bytes) __builtin_trap();
  return 0;
}
