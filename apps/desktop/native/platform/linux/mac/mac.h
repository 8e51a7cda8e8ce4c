#pragma once
// velk-mac: the parts of the Mac's own programs that Velk uses, where the
// Mac's are missing. Each answers the arguments Velk passes and what it
// reads back, no more.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_mac {

int sips(int argc, char** argv);
int screencapture(int argc, char** argv);
int open(int argc, char** argv);
int caffeinate(int argc, char** argv);
int pmset(int argc, char** argv);
int osascript(int argc, char** argv);
int textutil(int argc, char** argv);
// afinfo and afconvert, from the module velk-mac-audio.so beside velk-mac.
int audio(const char* entry, int argc, char** argv);
// This program's own file, for the inhibitor to run; nothing, after saying
// why, when it is not the person's own (platform/linux/trusted_file.h).
std::optional<std::string> own_path();

// Creates `path` (never replacing anything, never through a link) and
// writes `bytes` to it; removes it again when the write fails.
bool write_new(const std::string& path, const std::string& bytes);
// `path` opened for reading when it is a regular file (opened without
// blocking, links followed), else -1. Left open for the process's life.
int open_regular(const std::string& path);
// Whether `path` names a regular file, links followed.
bool regular(const std::string& path);

// The GraphicsMagick reader for a picture whose first bytes are `head`:
// "PNG", "JPEG", "GIF", "TIFF", "BMP", "WEBP" or "HEIF" (HEIC and HEIF, not
// AVIF); nothing for anything else, PostScript, PDF, SVG, MVG and text among
// it.
std::optional<std::string_view> picture_coder(std::string_view head);
// From now on no thread of this process starts a program or a process
// (execve, fork, vfork and posix_spawn fail); threads are still made. False
// when the kernel would not take the filter.
bool forbid_children();

// The outside program `name` as an absolute path: /usr/bin/{name}.
std::string tool(std::string_view name);
// Starts tool `name` with `args` as they are, standard input on `in` (-1:
// /dev/null), standard output on `out` (-1: this process's), in a process
// group of its own when `own_group`. 0, or the error number (already
// reported).
int start_tool(std::string_view name, const std::vector<std::string>& args, int out, bool own_group, pid_t& pid,
               int in = -1);
// The child's exit status once it ends; -1 when it was killed.
int wait_for(pid_t pid);
// Runs tool `name` and waits for it: its exit status, or -1 when it could
// not start or was killed. `out`, when given, gets its standard output.
int run_tool(std::string_view name, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace velk_mac
