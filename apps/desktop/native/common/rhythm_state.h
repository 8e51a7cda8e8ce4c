#pragma once
// The rhythm pair's state, which the test controls in
// common/stand_in/rhythm.h empty.
#include <mutex>

#include "common/rhythm.h"

namespace kit {

struct RhythmPair {
  std::mutex mu;
  RhythmFind find = nullptr;
  RhythmFree free = nullptr;
};

// Never destroyed: a blocking-pool thread may still ask at exit.
RhythmPair& rhythm_pair();

}  // namespace kit
