#pragma once
// Tesseract reads the lines of a decoded picture.
#include "platform/linux/recognition_answer.h"
#include "platform/linux/recognize/picture.h"

namespace velk_recognize {

// The pieces of text in `pix`, which is let go as soon as Tesseract holds a
// copy of its own: one piece per text line, a gap wider than twice the words'
// height starting a piece of its own. Refused with no_engine when Tesseract
// or its English data cannot be loaded.
platform::recognition_answer::Answer read_lines(PixPtr pix);

}  // namespace velk_recognize
