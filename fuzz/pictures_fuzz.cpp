// Pictures' bytes, as a hostile file could hold them: the recogniser's walk
// of a GIF's blocks and velk-mac's telling of a picture's kind (a HEIF's
// boxes among it) must answer, never read past the bytes, and what is kept
// of a GIF must lie within it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/gif_layout.h"
#include "platform/linux/mac/mac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (const auto layout = platform::gif::layout(bytes)) {
    if (!(layout->screen_end <= layout->image_begin && layout->image_begin < layout->image_end &&
          layout->image_end <= bytes.size()))
      __builtin_trap();
    std::string first = bytes;
    platform::gif::keep_first_image(first, *layout);
    if (first.size() != layout->screen_end + (layout->image_end - layout->image_begin) + 1) __builtin_trap();
  }

  // velk-mac reads the kind from a file's descriptor.
  static const int fd = ::memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  (void)velk_mac::picture_coder(fd);
  return 0;
}
