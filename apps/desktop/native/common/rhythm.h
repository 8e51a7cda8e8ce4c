#pragma once
// The kit's rhythm pair: the analyser that finds the beat of a WAV clip and
// the function that releases its answer. The entry point installs it before
// anything else runs, and only when the kit reports music support; beat
// detection and `mac_kit` read it.
#include <optional>
#include <string>

namespace kit {

// Takes the path of a WAV file; answers a text allocated by the kit, or null.
using RhythmFind = char* (*)(const char* wav_path);
using RhythmFree = void (*)(char* text);

// Keeps the pair; only the first call counts.
void install_rhythm(RhythmFind find, RhythmFree free);

// Whether a pair is installed.
bool rhythm_installed();

// The beat of a WAV recording as the kit finds it (a JSON text, invalid UTF-8
// replaced), or nothing when no pair is installed, the path holds a NUL or
// the kit finds none.
std::optional<std::string> rhythm(const std::string& wav_path);

}  // namespace kit
