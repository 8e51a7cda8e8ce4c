// What the program takes from the recogniser, the process that reads hostile
// bytes: an answer whole and well formed from a process that ended well, or
// nothing of it. A stand-in takes velk-recognize's place (a copy of
// support/recognizer_stand_in.cpp, found where the program finds its own
// files) and answers what each test hands it as the picture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ocr.h"
#include "files_support.h"
#include "hostile_pictures.h"
#include "peak_support.h"
#include "platform/linux/recognition_answer.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "recognizer_support.h"

namespace ocr_answer_test {

namespace fs = std::filesystem;
namespace answer = platform::recognition_answer;
using namespace std::chrono_literals;

const std::string kFailed = "The picture could not be read.";

class RecogniserAnswer : public ::testing::Test {
 protected:
  RecogniserAnswer() {
    fs::copy_file(VELK_RECOGNIZER_STAND_IN, own / "velk-recognize");
    platform::stand_in::set_running_executable(own / "velk");
  }

  // What ocr::recognize answers when the recogniser writes `said` and then
  // ends as `how` says (support/recognizer_stand_in.cpp).
  std::string answered(const std::string& how, const std::string& said, std::chrono::milliseconds budget = 60s) {
    const std::string path = (pictures / "picture").string();
    hostile_pictures::write(path, how + "\n" + said);
    auto text = ocr::recognize(path, budget);
    return text.ok() ? "read: " + text.value() : text.error();
  }

  files_support::TempDir own{"velk-own-files"};
  files_support::TempDir pictures{"velk-pictures"};
};

// Two pieces on one row and one below, in a picture of 400 × 200.
answer::Answer two_rows() {
  answer::Answer a;
  a.width = 400;
  a.height = 200;
  a.pieces = {{"right", 220, 20, 300, 40}, {"left", 20, 22, 100, 42}, {"below", 20, 120, 100, 140}};
  return a;
}

TEST_F(RecogniserAnswer, AWholeAnswerIsTakenAsTheRecogniserGaveIt) {
  EXPECT_EQ(answered("exit 0", answer::written(two_rows())), "read: left  right\nbelow");
  answer::Answer none;
  none.width = none.height = 1;
  EXPECT_EQ(answered("exit 0", answer::written(none)), "read: ");
  answer::Answer refused;
  refused.refusal = answer::Refusal::too_large;
  EXPECT_EQ(answered("exit 0", answer::written(refused)), "The picture is too large to read.");
}

// Anything but a whole answer, to the byte, is none: the failure sentence,
// never a part of it as text.
TEST_F(RecogniserAnswer, AMalformedAnswerIsNone) {
  const std::string whole = answer::written(two_rows());
  struct Case {
    std::string label, said;
  } cases[] = {
      {"nothing", ""},
      {"another mark", "velk-recognize 2\npicture 400 200 0\nend\n"},
      {"a picture of no width", "velk-recognize 1\npicture 0 200 0\nend\n"},
      {"a sign", "velk-recognize 1\npicture +400 200 0\nend\n"},
      {"a leading zero", "velk-recognize 1\npicture 0400 200 0\nend\n"},
      {"a number past 32 bits", "velk-recognize 1\npicture 4294967296 200 0\nend\n"},
      {"two spaces", "velk-recognize 1\npicture  400 200 0\nend\n"},
      {"a carriage return", "velk-recognize 1\r\npicture 400 200 0\r\nend\r\n"},
      {"a box past the picture's edge", "velk-recognize 1\npicture 400 200 1\npiece 0 0 401 10 1\nx\nend\n"},
      {"a box turned inside out", "velk-recognize 1\npicture 400 200 1\npiece 50 0 40 10 1\nx\nend\n"},
      {"a text longer than the answer", "velk-recognize 1\npicture 400 200 1\npiece 0 0 4 10 9\nx\nend\n"},
      {"fewer pieces than counted", "velk-recognize 1\npicture 400 200 2\npiece 0 0 4 10 1\nx\nend\n"},
      {"more pieces than counted", "velk-recognize 1\npicture 400 200 0\npiece 0 0 4 10 1\nx\nend\n"},
      {"bytes after the end", whole + "piece 0 0 4 10 1\nx\n"},
      {"an unknown refusal", "velk-recognize 1\nrefused maybe\n"},
      {"two refusals in one", "velk-recognize 1\nrefused too-largeno-engine\n"},
      {"a refusal with more after it", "velk-recognize 1\nrefused too-large\nend\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answered("exit 0", c.said), kFailed) << c.label;
}

TEST_F(RecogniserAnswer, ACutAnswerIsNone) {
  const std::string whole = answer::written(two_rows());
  // At every byte: in the mark, the header, a piece's line or text, "end".
  for (size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_EQ(answered("exit 0", whole.substr(0, cut)), kFailed) << "cut after " << cut << " bytes";
}

// A whole answer from a process that did not end well is none either; one
// that goes on past its budget ends for it.
TEST_F(RecogniserAnswer, AWholeAnswerCountsOnlyFromAProcessThatEndedWell) {
  const std::string whole = answer::written(two_rows());
  EXPECT_EQ(answered("exit 1", whole), kFailed);
  EXPECT_EQ(answered("signal 9", whole), kFailed);
  EXPECT_EQ(answered("signal 15", whole), kFailed);
  EXPECT_EQ(answered("spin", whole, 1s), "Reading the picture's text took too long.");
}

// Past the most an answer may be, reading stops and the recogniser is ended:
// the calling process holds no more than that, however much is written.
TEST_F(RecogniserAnswer, AnAnswerLongerThanAnyCanBeIsNone) {
  answer::Answer long_text = two_rows();
  long_text.pieces[0].text.assign(answer::kMostBytes, 'x');
  EXPECT_EQ(answered("exit 0", answer::written(long_text)), kFailed);

  const std::string path = (pictures / "flood").string();
  hostile_pictures::write(path, "flood\n" + std::string(1 << 20, 'x'));
  const auto m = recognizer_support::measured([&] {
    auto text = ocr::recognize(path, 60s);
    return text.ok() ? "read: " + text.value() : text.error();
  });
  EXPECT_EQ(m.answer, kFailed);
  if (peak_support::kBoundsHeld) {
    EXPECT_LT(m.caller_growth_kb, 2 * static_cast<long>(answer::kMostBytes >> 10)) << "kB the caller grew";
  }
}

}  // namespace ocr_answer_test
