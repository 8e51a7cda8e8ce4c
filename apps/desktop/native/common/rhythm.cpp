/*
 * Holds one process-wide pair of function pointers behind a mutex and calls through it to analyse
 * a clip.
 */
#include "common/rhythm.h"

#include <mutex>

#include "common/rhythm_state.h"
#include "util/text.h"

namespace kit {

RhythmPair& rhythm_pair() {
  static auto* p = new RhythmPair;
  return *p;
}

void install_rhythm(RhythmFind find, RhythmFree free) {
  auto& p = rhythm_pair();
  std::lock_guard lock(p.mu);
  if (p.find) return;
  p.find = find;
  p.free = free;
}

bool rhythm_installed() {
  auto& p = rhythm_pair();
  std::lock_guard lock(p.mu);
  return p.find != nullptr;
}

std::optional<std::string> rhythm(const std::string& wav_path) {
  RhythmFind find = nullptr;
  RhythmFree free = nullptr;
  {
    auto& p = rhythm_pair();
    // The pointers are copied out so that the analysis runs without the lock.
    std::lock_guard lock(p.mu);
    find = p.find;
    free = p.free;
  }
  // c_str() would end at an inner NUL and name a different file.
  if (!find || wav_path.find('\0') != std::string::npos) return std::nullopt;
  char* answer = find(wav_path.c_str());
  if (!answer) return std::nullopt;
  std::string copy = velk::text::utf8_lossy(answer);
  if (free) free(answer);
  return copy;
}

}  // namespace kit
