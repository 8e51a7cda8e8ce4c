#pragma once
// Where a GIF's parts lie, found by walking its blocks without decoding any:
// Leptonica's reader decodes every frame, even to answer the header, so the
// recogniser sizes the frames itself and hands on the first alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::gif {

struct Layout {
  // The header, the logical screen and the global colour table.
  size_t screen_end = 0;
  // The first image, from its descriptor to the end of its data.
  size_t image_begin = 0, image_end = 0;
  // The largest frame, each counted as the larger of its own size and the
  // logical screen's, in pixels.
  int64_t most_pixels = 0;
};

// Whether `bytes` are marked as a GIF at all (as the decoder takes them).
bool marked(std::string_view bytes);

// The layout of the GIF `bytes`; nothing when its first image is not whole.
// Blocks after the first image are sized until the trailer, the end, or a
// block that cannot be read.
std::optional<Layout> layout(std::string_view bytes);

// `bytes`, a GIF laid out as `layout` says, cut in place to its screen, its
// first image and a trailer.
void keep_first_image(std::string& bytes, const Layout& layout);

}  // namespace platform::gif
