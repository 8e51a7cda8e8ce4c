#pragma once
// velk-mac: the parts of the Mac's own programs that Velk uses, where the
// Mac's are missing. Each answers the arguments Velk passes and what it
// reads back, no more.
#include <optional>
#include <string>

namespace velk_mac {

int sips(int argc, char** argv);
int textutil(int argc, char** argv);
int afinfo(int argc, char** argv);
int afconvert(int argc, char** argv);

// The whole regular file at `path` (opened without blocking, so a FIFO or a
// device is refused), when it holds at most `cap` bytes.
std::optional<std::string> read_regular(const std::string& path, size_t cap);
// Creates `path` (never replacing anything, never through a link) and
// writes `bytes` to it; removes it again when the write fails.
bool write_new(const std::string& path, const std::string& bytes);
// Whether `path` names a regular file, links followed.
bool regular(const std::string& path);

}  // namespace velk_mac
