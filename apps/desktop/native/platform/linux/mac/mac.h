#pragma once
// velk-mac: the parts of the Mac's own programs that Velk uses, where the
// Mac's are missing. Each answers the arguments Velk passes and what it
// reads back, no more.
#include <optional>
#include <string>

namespace velk_mac {

int sips(int argc, char** argv);
int textutil(int argc, char** argv);
// afinfo and afconvert, from the module velk-mac-audio.so beside velk-mac.
int audio(const char* entry, int argc, char** argv);

// Creates `path` (never replacing anything, never through a link) and
// writes `bytes` to it; removes it again when the write fails.
bool write_new(const std::string& path, const std::string& bytes);
// `path` opened for reading when it is a regular file (opened without
// blocking, links followed), else -1. Left open for the process's life.
int open_regular(const std::string& path);
// Whether `path` names a regular file, links followed.
bool regular(const std::string& path);

}  // namespace velk_mac
