#pragma once
// What every table a module answers begins with: which build made it. A
// module of another build may lay its table out otherwise, so the program
// reads nothing past the stamp before it has compared it with its own
// (platform/own_files.h).
#include <cstdint>

namespace platform {

// Never a code address of the process: the table of a module made before
// tables carried a stamp begins with a function's address instead.
inline constexpr std::uint64_t kModuleTag = 0xf0e1d2c3'564c4b53ULL;

struct ModuleStamp {
  std::uint64_t tag = 0;
  const char* build = nullptr;  // the build identity, as build_identity.h defines it
};

}  // namespace platform
