/*
 * Turns a recognition answer into text and back. The text opens with a fixed mark, then holds
 * either one line with the word for a refusal, or the picture's size and piece count, the pieces
 * and a closing "end". Writing and reading share the mark and the table of refusal words, so a
 * change to either reaches both. Reading moves one cursor forward through the bytes, and the first
 * step that does not match discards the whole answer, so a caller gets no partial one.
 */
#include "platform/linux/recognition_answer.h"

namespace platform::recognition_answer {

namespace {

constexpr std::string_view kMark = "velk-recognize 1\n";

struct Code {
  Refusal refusal;
  std::string_view word;
};
// A refusal without an entry here would be written as the mark alone, which read() turns down.
constexpr Code kCodes[] = {
    {Refusal::no_picture, "no-picture"}, {Refusal::too_large, "too-large"}, {Refusal::no_engine, "no-engine"}};

// A cursor over the answer: each step takes exactly what it names, or fails.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // A mismatch consumes nothing, which lets read() try "refused " first and then "picture " from
  // the same place.
  bool word(std::string_view w) {
    if (!rest_.starts_with(w)) return false;
    rest_.remove_prefix(w.size());
    return true;
  }
  // A decimal number of at most 10 digits, without sign or leading zeros,
  // no larger than `most`.
  bool number(uint64_t most, uint64_t& out) {
    // Stopping at 11 digits keeps the value far from overflowing 64 bits, yet still shows that a
    // run is too long. "0" passes; "07" and "12345678901" fail.
    size_t n = 0;
    uint64_t value = 0;
    while (n < rest_.size() && n < 11 && rest_[n] >= '0' && rest_[n] <= '9') value = value * 10 + (rest_[n++] - '0');
    if (n == 0 || n > 10 || (n > 1 && rest_[0] == '0') || value > most) return false;
    rest_.remove_prefix(n);
    out = value;
    return true;
  }
  bool number32(uint32_t& out) {
    uint64_t v = 0;
    if (!number(UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool bytes(uint64_t n, std::string& out) {
    if (n > rest_.size()) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace

// Nothing is checked here: a picture of width or height 0 is written, but read() refuses it.
std::string written(const Answer& answer) {
  std::string out(kMark);
  if (answer.refusal != Refusal::none) {
    for (const auto& code : kCodes)
      if (code.refusal == answer.refusal) out.append("refused ").append(code.word).append("\n");
    return out;
  }
  out += "picture " + std::to_string(answer.width) + " " + std::to_string(answer.height) + " " +
         std::to_string(answer.pieces.size()) + "\n";
  for (const auto& p : answer.pieces) {
    // The text's length in bytes goes before it, so the text may itself hold line breaks or the
    // word "end" without being taken for structure.
    out += "piece " + std::to_string(p.left) + " " + std::to_string(p.top) + " " + std::to_string(p.right) + " " +
           std::to_string(p.bottom) + " " + std::to_string(p.text.size()) + "\n";
    out.append(p.text).append("\n");
  }
  return out + "end\n";
}

std::optional<Answer> read(std::string_view bytes) {
  if (bytes.size() > kMostBytes) return std::nullopt;
  Reader r(bytes);
  if (!r.word(kMark)) return std::nullopt;
  Answer answer;
  if (r.word("refused ")) {
    for (const auto& code : kCodes) {
      // Comparing all that is left, not a prefix, refuses anything after the word's line.
      if (r.rest() == std::string(code.word) + "\n") {
        answer.refusal = code.refusal;
        return answer;
      }
    }
    return std::nullopt;
  }
  // No piece takes fewer bytes than "piece 0 0 0 0 0\n\n".
  constexpr uint64_t kSmallestPiece = 18;
  uint64_t count = 0;
  if (!r.word("picture ") || !r.number32(answer.width) || answer.width == 0 || !r.word(" ") ||
      !r.number32(answer.height) || answer.height == 0 || !r.word(" ") ||
      !r.number(bytes.size() / kSmallestPiece, count) || !r.word("\n"))
    return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    Piece p;
    uint64_t size = 0;
    // The size is first held to the whole answer's length, then bytes() checks it against what is
    // left. The line break required after the text catches a size that does not fit it.
    if (!r.word("piece ") || !r.number32(p.left) || !r.word(" ") || !r.number32(p.top) || !r.word(" ") ||
        !r.number32(p.right) || !r.word(" ") || !r.number32(p.bottom) || !r.word(" ") ||
        !r.number(bytes.size(), size) || !r.word("\n") || !r.bytes(size, p.text) || !r.word("\n"))
      return std::nullopt;
    // Edges may touch: in a picture 100 wide, left 90 and right 100 pass, right 101 does not. Left
    // needs no check of its own against the width, being at most right.
    if (p.left > p.right || p.right > answer.width || p.top > p.bottom || p.bottom > answer.height) return std::nullopt;
    answer.pieces.push_back(std::move(p));
  }
  // A missing "end" shows an answer cut off between pieces.
  if (!r.word("end\n") || !r.done()) return std::nullopt;
  return answer;
}

}  // namespace platform::recognition_answer
