#pragma once
// velk-mac: the parts of the Mac's own programs that Velk uses, where the
// Mac's are missing. Each answers the arguments Velk passes and what it
// reads back, no more.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/reader_fence/fence.h"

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

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes);
// A new file for `path`, made in its folder, that takes that name only once
// it is whole (place), never replacing anything there nor through a link.
// Until then it has no name (O_TMPFILE), or, on a file system without
// unnamed files, a hidden one of its own beside `path` (scratch_name.h). A
// file never placed is gone once closed; its hidden name too, unless the
// process is killed: the program removes it after a run it ended
// (platform/sips_leftovers.h).
// Its mode is 0666 less the umask, as a file created by open gets.
class NewFile {
 public:
  // Nothing, errno set, when no file can be made there.
  static std::optional<NewFile> make(const std::string& path);
  NewFile(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();
  // Open to read and write.
  int fd() const { return fd_; }
  // Gives the file its name: false, errno set (EEXIST: something is there),
  // when it could not.
  bool place();

 private:
  NewFile(std::string path, std::string scratch, int fd)
      : path_(std::move(path)), scratch_(std::move(scratch)), fd_(fd) {}
  bool scratch_is_mine() const;
  std::string path_, scratch_;  // scratch_: empty for an unnamed file
  int fd_;
};
// `path` opened for reading when it is a regular file (opened without
// blocking, links followed), else -1. Left open for the process's life.
int open_regular(const std::string& path);
// Whether `path` names a regular file, links followed.
bool regular(const std::string& path);

// The largest picture sips reads: its pixels, and its side.
inline constexpr uint64_t kMostPixels = 100'000'000;
inline constexpr uint32_t kMostSide = 65'000;
// The GraphicsMagick reader for the picture open at `fd`, told from its
// bytes: "PNG", "JPEG", "GIF", "TIFF", "BMP", "WEBP" or "HEIF" (as
// heif_of_hevc says); nothing for anything else, PostScript, PDF, SVG, MVG
// and text among it.
std::optional<std::string_view> picture_coder(int fd);
// Whether the file open at `fd` is a HEIF file whose primary picture, with
// all it is made from and all that comes with it, is HEVC (not AVIF), and
// is decoded at sizes within the caps above, each at the size libheif
// reports for it once rotated and cropped.
bool heif_of_hevc(int fd);
// HEIC is written outside GraphicsMagick's limits: libheif and x265 take
// some 16 bytes a pixel besides the picture (bench_picture_kinds measures
// them). A HEIC holds at most this many pixels, so that writing one stays
// within 1 GiB.
inline constexpr uint64_t kMostHeicPixels = 32'000'000;
// The size a HEIC of a picture of `columns` × `rows` is written at: its
// own, else the largest that a -Z makes within kMostHeicPixels.
std::pair<unsigned long, unsigned long> heic_size(unsigned long columns, unsigned long rows);
// From now on this process reaches only what reading a picture and
// encoding it again needs (reader_fence::put_up): where the kernel has
// Landlock, it reads no file but the one open at `picture` and the system's
// own. Put up while the process has one thread. False when the fence could
// not be put up.
inline bool fence_reader(int picture) { return reader_fence::put_up({picture}); }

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
