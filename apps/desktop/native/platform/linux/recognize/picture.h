#pragma once
// The picture velk-recognize reads: sized from what a few bounded reads find
// (the head, a JPEG's frame, a TIFF's directory where it lies, a GIF's
// blocks), and decoded only once that size is within the caps.
#include <leptonica/allheaders.h>

#include <memory>

#include "platform/linux/recognition_answer.h"

namespace velk_recognize {

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The decoded picture, or why it is not read.
struct Decoded {
  PixPtr pix;
  platform::recognition_answer::Refusal refusal = platform::recognition_answer::Refusal::none;
};

// The picture in the regular file open at `fd`.
Decoded read_picture(int fd);

}  // namespace velk_recognize
