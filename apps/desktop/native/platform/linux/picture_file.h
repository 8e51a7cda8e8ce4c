#pragma once
// A picture file read where its headers lie, by bounded preads: the
// recogniser sizes a picture from a few reads and reads the rest only once
// the size is within its caps. Never a mapping: a file that shrinks while it
// is read (a download still being written) gives fewer bytes, not a fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::picture_file {

// Reads up to `n` bytes of the file open at `fd` from `at` into `into`, and
// answers how many: fewer at its end, or where a read fails.
size_t read_into(int fd, uint64_t at, char* into, size_t n);

// Up to `n` bytes of the file open at `fd` from `at`, as read_into reads them.
std::string read_at(int fd, uint64_t at, size_t n);

// The bytes of a file of `size`, read through a window that moves as they are
// asked for: walking a file's blocks holds no more than the window.
class Window {
 public:
  Window(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }
  // The byte at `at`; -1 past the end, or where the file could not be read.
  int byte(uint64_t at);
  // Two bytes from `at`, the lower first (little-endian) or the higher; -1
  // where either cannot be read.
  long le16(uint64_t at);
  long be16(uint64_t at);
  // The first offset from `at` whose byte is `value` (with `other`, whose
  // byte is not), found a window at a time; size() when there is none, or
  // where the file could not be read first.
  uint64_t seek(uint64_t at, unsigned char value, bool other = false);

 private:
  int fd_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::string bytes_;
};

// A JPEG's frame header.
struct JpegFrame {
  unsigned width = 0, height = 0;
  int components = 0;
};

// The frame header of the JPEG in `file`, found by stepping over the marker
// segments before it; nothing when the start of a scan, the end of the
// picture or of the file, or a byte that is no marker comes first.
std::optional<JpegFrame> jpeg_frame(Window& file);

// A Windows bitmap's size and bits a pixel, from the start of the file: the
// header after the file's own, of the 12-byte kind or a later one. Nothing
// when the head is too short for it.
struct BmpHeader {
  uint32_t width = 0, height = 0;
  int bits = 0;
};
std::optional<BmpHeader> bmp_header(std::string_view head);

}  // namespace platform::picture_file
