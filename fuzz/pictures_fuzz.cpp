// Pictures' bytes, as a hostile file could hold them: the recogniser's walks
// of a GIF's blocks and a JPEG's markers and velk-mac's telling of a
// picture's kind (a HEIF's boxes among it) must answer, never read past the
// bytes, and what is kept of a GIF must lie within it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/gif_layout.h"
#include "platform/linux/mac/mac.h"
#include "platform/linux/picture_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each reads the file from its descriptor.
  static const int fd = ::memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  platform::picture_file::Window window(fd, size);
  if (const auto layout = platform::gif::layout(window)) {
    if (!(layout->screen_end <= layout->image_begin && layout->image_begin < layout->image_end &&
          layout->image_end <= size))
      __builtin_trap();
    const auto first = platform::gif::first_image(fd, *layout);
    if (!first || first->size() != layout->screen_end + (layout->image_end - layout->image_begin) + 1) __builtin_trap();
  }

  platform::picture_file::Window again(fd, size);
  (void)platform::picture_file::jpeg_frame(again);

  (void)velk_mac::picture_coder(fd);
  return 0;
}
