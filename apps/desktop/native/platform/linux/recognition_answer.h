#pragma once
// What velk-recognize answers on its standard output, and the program's
// strict reading of it. The process that reads a hostile picture is the one
// that answers, so an answer is taken whole or not at all: anything the
// reading does not expect to the byte makes it no answer.
//
//   velk-recognize 1\n
//   refused CODE\n                          CODE: no-picture, too-large, no-engine
// or
//   velk-recognize 1\n
//   picture WIDTH HEIGHT COUNT\n
//   piece LEFT TOP RIGHT BOTTOM SIZE\n TEXT\n   COUNT times; TEXT is SIZE bytes
//   end\n
//
// Numbers are decimal, without sign or leading zeros; a box lies within the
// picture (0 ≤ LEFT ≤ RIGHT ≤ WIDTH, 0 ≤ TOP ≤ BOTTOM ≤ HEIGHT, in pixels from
// the top left), and nothing follows "end".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::recognition_answer {

// The most of an answer the program reads: a picture within the caps holds
// far less text than this (a whole 7680 × 4320 screen of text is some 40 KB).
inline constexpr size_t kMostBytes = size_t{8} << 20;

enum class Refusal { none, no_picture, too_large, no_engine };

// One piece of text, its box in the picture's pixels.
struct Piece {
  std::string text;
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Answer {
  Refusal refusal = Refusal::none;
  // When not refused: the picture's size and what was read in it.
  uint32_t width = 0, height = 0;
  std::vector<Piece> pieces;
};

// The answer as velk-recognize writes it.
std::string written(const Answer& answer);

// The answer in `bytes`, read strictly; nothing when they are not one whole
// answer.
std::optional<Answer> read(std::string_view bytes);

}  // namespace platform::recognition_answer
