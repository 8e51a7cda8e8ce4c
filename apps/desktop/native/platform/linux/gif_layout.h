#pragma once
// Where a GIF's parts lie, found by walking its blocks without decoding any:
// Leptonica's reader decodes every frame, even to answer the header, so the
// recogniser sizes the frames itself and hands on the first alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/picture_file.h"

namespace platform::gif {

struct Layout {
  // The header, the logical screen and the global colour table.
  uint64_t screen_end = 0;
  // The first image, from its descriptor to the end of its data.
  uint64_t image_begin = 0, image_end = 0;
  // The largest frame, each counted as the larger of its own size and the
  // logical screen's, in pixels.
  int64_t most_pixels = 0;
};

// Whether the bytes that begin a file mark it as a GIF at all (as the
// decoder takes them).
bool marked(std::string_view head);

// The layout of the GIF in `file`; nothing when its first image is not whole.
// Blocks after the first image are sized until the trailer, the end, or a
// block that cannot be read.
std::optional<Layout> layout(picture_file::Window& file);

// The GIF open at `fd`, laid out as `layout` says, cut to its screen, its
// first image and a trailer; nothing when those bytes are no longer all there.
std::optional<std::string> first_image(int fd, const Layout& layout);

}  // namespace platform::gif
