#pragma once
// The modules of another build that the tests put where the program looks
// for its own (planted_module.cpp), each with the reason the program gives
// for leaving it unloaded. Only test programs that know where they are
// (velk_knows_planted in tests/CMakeLists.txt) include this.

namespace planted {

struct Module {
  const char* file;
  const char* why;
};

inline constexpr Module kModules[] = {{VELK_PLANTED_STAMPED, "it was made by another build"},
                                      {VELK_PLANTED_UNSTAMPED, "it carries no build of Velk's"}};

}  // namespace planted
