#include "platform/linux/recognize/lines.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace velk_recognize {

namespace answer = platform::recognition_answer;

answer::Answer read_lines(PixPtr pix) {
  answer::Answer out;
  out.width = static_cast<uint32_t>(pixGetWidth(pix.get()));
  out.height = static_cast<uint32_t>(pixGetHeight(pix.get()));

  tesseract::TessBaseAPI api;
  // Where Init finds its data: TESSDATA_PREFIX, else the folder Tesseract
  // was built with (main.cpp lets the fence read it).
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    out.refusal = answer::Refusal::no_engine;
    return out;
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pix.get());
  // Tesseract has taken a copy of its own; recognition needs several times
  // the picture again, so ours goes first.
  pix.reset();
  api.SetSourceResolution(96);
  if (api.Recognize(nullptr) != 0) {
    out.refusal = answer::Refusal::no_picture;
    return out;
  }

  // Tesseract may take words far apart on one baseline (two columns) for one
  // line: a gap wider than twice the words' height starts a piece of its own.
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  // The piece being gathered, when `open`.
  answer::Piece piece;
  bool open = false;
  const auto flush = [&] {
    if (open) out.pieces.push_back(std::move(piece));
    open = false;
  };
  const auto level = tesseract::RIL_WORD;
  do {
    if (it->Empty(level)) continue;
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) flush();
    std::unique_ptr<char[]> text(it->GetUTF8Text(level));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!text || !it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
    // The box lies within the picture (Tesseract clips it there).
    const auto at = [](int v, uint32_t most) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, most)); };
    const uint32_t l = at(left, out.width), t = at(top, out.height), r = at(right, out.width),
                   b = at(bottom, out.height);
    if (open) {
      const uint32_t height = std::max(b - std::min(t, b), piece.bottom - piece.top);
      if (int64_t{l} - piece.right > 2 * int64_t{height}) flush();
    }
    if (!open) {
      piece = answer::Piece{text.get(), l, t, std::max(l, r), std::max(t, b)};
      open = true;
      continue;
    }
    piece.text.append(" ").append(text.get());
    piece.left = std::min(piece.left, l);
    piece.top = std::min(piece.top, t);
    piece.right = std::max(piece.right, r);
    piece.bottom = std::max(piece.bottom, b);
  } while (it->Next(level));
  flush();
  return out;
}

}  // namespace velk_recognize
