// velk-recognize with the reader probe preloaded, standing in for a decoder
// that runs code of the picture's choosing: from where the recogniser reads
// the picture it opens no socket, reaches none of the person's other
// processes and, where the kernel has Landlock, reads no file of theirs but
// the picture and Tesseract's data, even where TESSDATA_PREFIX puts that
// data in a folder of theirs beside other files; and the picture's text is
// still read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "env_support.h"
#include "fence_scene.h"
#include "files_support.h"
#include "picture_support.h"
#include "platform/text_recognition.h"

namespace recognizer_fence_test {

using namespace fence_scene;
using files_support::read_file;
using testing_support::ScopedEnv;

TEST(RecogniserFence, CodeInTheRecogniserReachesNothingButThePictureAndItsData) {
  Scene scene;
  ASSERT_TRUE(scene.ready());
  const fs::path picture = scene.dir / "picture.png", report = scene.dir / "report";
  const fs::path tessdata = scene.dir / "tessdata";
  ASSERT_TRUE(picture_support::draw_png(picture.string(), 300, 100, {{"Hello", 10, 60}}));
  fs::create_directories(tessdata);
  fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", tessdata / "eng.traineddata");
  files_support::write_file(tessdata / "secret.txt", "the secret beside the data\n", fs::perms(0600));
  const auto t = scene.targets();
  // The file beside the picture, then the one beside Tesseract's data.
  for (const fs::path& secret : {fs::path(t.secret), tessdata / "secret.txt"}) {
    SCOPED_TRACE(secret.string());
    files_support::write_file(report, "");
    ScopedEnv preload("LD_PRELOAD", VELK_READER_PROBE);
    ScopedEnv to("VELK_PROBE_REPORT", report.string());
    ScopedEnv sleeper("VELK_PROBE_SLEEPER", std::to_string(t.sleeper));
    ScopedEnv port("VELK_PROBE_PORT", std::to_string(t.port));
    ScopedEnv secret_file("VELK_PROBE_SECRET", secret.string());
    ScopedEnv diary("VELK_PROBE_DIARY", t.diary);
    ScopedEnv folder("VELK_PROBE_FOLDER", t.folder);
    ScopedEnv data("TESSDATA_PREFIX", tessdata.string());
    auto lines = platform::recognize_text(picture.string(), std::chrono::seconds(60));
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_EQ(lines.value().size(), 1u);
    EXPECT_EQ(lines.value()[0].text, "Hello");

    const Results got = parse(read_file(report));
    ASSERT_TRUE(got.count("recogniser")) << "the probe did not run: " << read_file(report);
    expect_fenced(got, landlock());
  }
  EXPECT_EQ(read_file(t.diary), "the person's diary\n");
  EXPECT_EQ(files_support::mode_of(t.diary), 0600u);
  EXPECT_TRUE(fs::is_empty(t.folder));
  EXPECT_FALSE(scene.reached()) << "a connection reached the listener";
  EXPECT_EQ(::kill(scene.sleeper, 0), 0) << "the sleeping process is gone";
}

}  // namespace recognizer_fence_test
