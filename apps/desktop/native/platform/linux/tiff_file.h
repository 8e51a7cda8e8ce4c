#pragma once
// A TIFF read through libtiff straight from its descriptor, by bounded
// preads: the first picture's directory wherever it lies, and its pixels,
// which Leptonica cannot read where they are kept in tiles.
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::tiff {

// Whether the bytes that begin a file mark it as a TIFF (classic or big,
// either byte order).
bool marked(std::string_view head);

// From now on, every TIFF this process opens through libtiff (a File, or
// Leptonica's reader) passes over those tags of the first directory of the
// TIFF open at `fd`, of `size` bytes, that libtiff does not know, instead of
// reading each value whole into memory: a directory may name any number of
// them, all on one large stretch of the file. Nothing is read of a tag libtiff
// knows, which may matter to the picture, or of a file that is no TIFF.
void pass_over_unknown_tags(int fd, uint64_t size);

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits_per_sample = 0, samples = 0;
  bool palette = false;
  // 0 × 0 where the pixels are kept in strips.
  uint32_t tile_width = 0, tile_height = 0;
};

class File {
 public:
  // The TIFF open at `fd`, of `size` bytes, its first directory read; nothing
  // when libtiff cannot read it. No one allocation of libtiff's may pass
  // `most_bytes`.
  static std::unique_ptr<File> open(int fd, uint64_t size, uint64_t most_bytes);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const Layout& layout() const { return layout_; }
  // The picture decoded into `into`, width × height words, rows from the top,
  // each pixel as libtiff's RGBA reading packs it (red in the lowest byte).
  // False when it cannot be read whole.
  bool read_rgba(uint32_t* into);

  struct Source;

 private:
  File() = default;
  std::unique_ptr<Source> source_;
  void* tiff_ = nullptr;
  Layout layout_;
};

}  // namespace platform::tiff
