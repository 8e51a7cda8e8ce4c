/*
 * Checks the two commands that capture a piece of the screen and answer either its words or a JPEG
 * in base64. The capture program is replaced in one of two ways: by a shell script that gets the
 * real arguments, or by a scoped runner that takes the call before a process starts. The file left
 * at the scratch path decides the answer, not the exit status, while an error from the runner is
 * passed on. Several tests then look for the scratch path again, because it must be gone after
 * success and failure alike.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/stand_in/programs.h"
#include "files_support.h"
#include "picture_support.h"
#include "platform/linux/stand_in/run.h"
#include "screen/grab.h"
#include "screen_support.h"
#include "support.h"

namespace {

using namespace screen_support;
namespace fs = std::filesystem;

// Gathers six bits for each character and gives out a byte whenever eight are pending. It stops at
// the first character outside the alphabet, which includes the padding: "TWE=" gives 77 and 97,
// the letters "Ma", and the two bits left over are dropped.
std::string decode64(const std::string& s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) break;
    // Used bits are not cleared. They move out at the top of the unsigned value, and the mask
    // below picks the byte that is wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A screen-capture program in place of the Mac's: it does what `body` says
// with the path it is given ($out) and notes the path.
class Grab : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    // The second argument is the screen recording grant, without which both commands stop before
    // the capture.
    trust(true, true);
  }

  // The loop in the script runs over the arguments and leaves the last one, the scratch path, in
  // $out. The path is written down before the body runs, so it is known even when the body exits
  // at once. Each run overwrites the note of the one before.
  void capture_does(const std::string& body) {
    const auto stub = dir / "screencapture";
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before it is made executable.
    std::ofstream(stub) << "#!/bin/sh\nfor out; do :; done\necho \"$out\" > " << (dir / "told").string() << "\n"
                        << body << "\n";
    fs::permissions(stub, fs::perms::owner_all);
    actions::programs::stand_in::override_path("screencapture", stub.string());
  }
  std::string told() {
    std::ifstream in(dir / "told");
    std::string path;
    std::getline(in, path);
    return path;
  }

  files_support::TempDir dir;
};

TEST_F(Grab, WithoutTheGrantNothingIsStarted) {
  trust(true, false);
  // The recorder stands where programs are started, so an empty list of calls proves that the
  // refusal came first.
  actions::Recorder rec;
  actions::ScopedRunner guard(rec);
  for (const char* command : {"mac_grab_text", "mac_grab_picture"}) {
    auto a = call(command);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "screen-recording");
  }
  EXPECT_TRUE(rec.calls().empty());
}

TEST_F(Grab, RunsTheCaptureWithItsArgumentsAndPassesItsErrorsOn) {
  actions::Recorder rec;
  actions::ScopedRunner guard(rec);
  const std::vector<std::string> errors = {
      "could not start /usr/sbin/screencapture: No such file or directory (os error 2)",
      "/usr/sbin/screencapture failed: Interrupted system call (os error 4)",
      "/usr/sbin/screencapture did not finish within 120s"};
  // Answers are used in order: one for each call.
  for (const auto& e : errors)
    for (int i = 0; i < 2; ++i) rec.answer("/usr/sbin/screencapture", velk::Err{e});
  for (const auto& e : errors) {
    for (const char* command : {"mac_grab_text", "mac_grab_picture"}) {
      auto a = call(command);
      EXPECT_EQ(a.ok() ? "" : a.error(), e) << command;
    }
  }
  // Three errors, each met by two commands, make six calls.
  const auto calls = rec.calls_to("/usr/sbin/screencapture");
  ASSERT_EQ(calls.size(), 6u);
  const auto& args = calls[0].args;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"-i", "-x", "-o"}));
  const auto name = fs::path(args[3]).filename().string();
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  // The process id in the name keeps two running copies apart.
  EXPECT_EQ(name.rfind("velkos-grab-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(fs::path(args[3]).extension(), ".png");
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(120));
  // Two captures in a row get different scratch names.
  EXPECT_NE(calls[0].args[3], calls[1].args[3]);
}

// A capture that wrote its file and then failed, as one killed at its limit
// can: the error is the answer, and the file goes all the same.
TEST_F(Grab, TheScratchGoesWhenTheCaptureFails) {
  const auto png = (dir / "box.png").string();
  ASSERT_TRUE(picture_support::draw_png(png, 300, 100, {{"Box", 10, 60}}));
  const std::string error = "/usr/sbin/screencapture did not finish within 120s";
  std::vector<std::string> written;
  // Plays a capture that is cut off late: the picture lands at the last argument, then the error
  // is returned.
  actions::ScopedRunner guard(actions::Runner([&](const std::string&, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds) -> velk::Result<actions::Ran> {
    fs::copy_file(png, args.back());
    written.push_back(args.back());
    return velk::Err{error};
  }));
  for (const char* command : {"mac_grab_text", "mac_grab_picture"}) {
    auto a = call(command);
    EXPECT_EQ(a.ok() ? "" : a.error(), error) << command;
  }
  // Without this count the check below would pass on an empty list, had the runner not been
  // reached.
  ASSERT_EQ(written.size(), 2u);
  // The status is taken of the name itself and not of what it points to, so even a dangling link
  // left behind would be noticed.
  for (const auto& path : written) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
}

TEST_F(Grab, NoFileIsNullWhateverTheStatus) {
  // A capture that leaves no file is not an error, and the exit status makes no difference.
  for (const char* body : {"exit 1", "exit 0"}) {
    capture_does(body);
    for (const char* command : {"mac_grab_text", "mac_grab_picture"}) {
      auto a = call(command);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_TRUE(a.value().json.is_null()) << command << " " << body;
    }
  }
}

TEST_F(Grab, TheWordsOfTheBoxInReadingOrderAndTheScratchGoes) {
  const auto png = (dir / "grid.png").string();
  ASSERT_TRUE(picture_support::draw_png(png, 900, 360, picture_support::grid()));
  // The status does not count: the file does.
  capture_does("cp " + png + " \"$out\"; exit 1");
  auto a = call("mac_grab_text");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value().json, picture_support::kGridText);
  EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
  // The scratch copy goes, but the picture it was copied from must stay.
  EXPECT_TRUE(fs::exists(png));

  const auto blank = (dir / "blank.png").string();
  ASSERT_TRUE(picture_support::draw_png(blank, 200, 100, {}));
  capture_does("cp " + blank + " \"$out\"");
  // A picture without words gives an empty text, which differs from the null for no file.
  EXPECT_EQ(answer("mac_grab_text"), "");

  // A file that is no picture: the error, and the scratch goes all the same.
  capture_does("echo text > \"$out\"");
  a = call("mac_grab_text");
  EXPECT_EQ(a.ok() ? "" : a.error(), "The file is not a picture that can be read.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
  a = call("mac_grab_picture");
  EXPECT_EQ(a.ok() ? "" : a.error(), "It could not be made into a picture.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
}

TEST_F(Grab, APictureIsAJpegAtMostSixteenHundredAcross) {
  const auto png = (dir / "wide.png").string();
  // The width is brought down from 2400 to 1600, and the height shrinks by the same two thirds
  // from 1800 to 1200.
  ASSERT_TRUE(picture_support::draw_png(png, 2400, 1800, {{"Wide", 100, 400}}));
  capture_does("cp " + png + " \"$out\"");
  auto j = answer("mac_grab_picture");
  ASSERT_TRUE(j.is_string());
  const auto jpeg = decode64(j.get<std::string>());
  EXPECT_EQ(picture_support::jpeg_size(jpeg), (std::pair<int, int>{1600, 1200}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
}

TEST_F(Grab, ALinkAtTheScratchNameIsNotFollowed) {
  const auto png = (dir / "target.png").string();
  // The link leads to a good picture with a word in it, so following it would give a text or a
  // JPEG and not null.
  ASSERT_TRUE(picture_support::draw_png(png, 300, 100, {{"Secret", 10, 60}}));
  const auto size = fs::file_size(png);
  capture_does("ln -s " + png + " \"$out\"");
  for (const char* command : {"mac_grab_text", "mac_grab_picture"}) {
    auto a = call(command);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(a.value().json.is_null()) << command;
    EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
    EXPECT_EQ(fs::file_size(png), size);
  }
  // Opening a pipe that has no writer would block, so the command must see that this is no
  // ordinary file before it reads.
  capture_does("mkfifo \"$out\"");
  auto a = call("mac_grab_text");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.value().json.is_null());
  EXPECT_FALSE(fs::exists(fs::symlink_status(told())));
}

}  // namespace
