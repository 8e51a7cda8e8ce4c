// velk-mac as sips, run as the program's picture conversion runs it, on
// files whose bytes are not what their names say: only the picture kinds it
// reads are read, nothing else is started, nothing is left in the temporary
// folders, and a picture bomb is refused before it costs memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files_support.h"
#include "picture_kinds.h"
#include "platform/linux/mac/mac.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using files_support::read_file;
using picture_kinds::run_sips;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

class SipsKinds : public ::testing::TestWithParam<picture_kinds::Sample> {
 protected:
  void SetUp() override {
    for (const char* sub : {"in", "out", "bin", "tmp"}) fs::create_directories(dir / sub);
    picture_kinds::stub_ghostscript(dir / "bin", dir / "gs.log");
  }
  files_support::TempDir dir{"velk-sips-kinds"};
};

TEST_P(SipsKinds, OnlyThePictureKindsAreReadAndNothingElseRuns) {
  const auto& sample = GetParam();
  const fs::path source = picture_kinds::make(dir / "in", sample);
  const fs::path out = dir / "out" / "made.jpg";
  const std::string tmp = (dir / "tmp").string();
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  // The arguments of the program's JPEG for a model; a bound far over any answer.
  const picture_kinds::Ended ended = run_sips(
      VELK_MAC_PATH,
      {"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "1600", source.string(), "--out", out.string()},
      {"PATH=" + path, "TMPDIR=" + tmp, "MAGICK_TMPDIR=" + tmp}, 60'000);
  EXPECT_TRUE(ended.exited) << "velk-mac did not answer by itself";
  EXPECT_EQ(ended.status, sample.picture ? 0 : 1);
  EXPECT_EQ(fs::exists(out), sample.picture);
  if (sample.picture) {
    EXPECT_EQ(read_file(out).substr(0, 3), "\xff\xd8\xff");
  }
  EXPECT_EQ(read_file(dir / "gs.log"), "(missing)") << "a child process ran";
  EXPECT_EQ(entries(dir / "tmp"), std::vector<std::string>{});
  EXPECT_LT(ended.peak_kb, 1'000'000'000 / 1024) << "kB at its peak";
}

INSTANTIATE_TEST_SUITE_P(Samples, SipsKinds, ::testing::ValuesIn(picture_kinds::samples()),
                         [](const auto& info) { return picture_kinds::label(info.param); });

// Every kind velk-mac writes is read back by its first bytes, whatever the
// file's name says.
TEST(SipsKindsWritten, AreReadBackUnderAnyName) {
  files_support::TempDir dir{"velk-sips-written"};
  const fs::path drawn = dir / "drawn.png";
  ASSERT_TRUE(picture_support::draw_png(drawn.string(), 90, 60, {{"Hi", 10, 40}}));
  for (const char* format : {"png", "jpeg", "gif", "tiff", "bmp", "webp", "heic"}) {
    const fs::path made = dir / (std::string("made-") + format + ".png");
    const fs::path back = dir / (std::string("back-") + format + ".jpg");
    EXPECT_EQ(
        run_sips(VELK_MAC_PATH, {"-s", "format", format, drawn.string(), "--out", made.string()}, {}, 60'000).status, 0)
        << format;
    EXPECT_EQ(
        run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", made.string(), "--out", back.string()}, {}, 60'000).status, 0)
        << format;
    EXPECT_EQ(read_file(back).substr(0, 3), "\xff\xd8\xff") << format;
  }
}

// The fence velk-mac puts around its reader, put up in a child of the
// test's own: each way of starting something fails with EPERM; a thread
// still starts. The child's exit status names the first way that did not
// fail.
TEST(SipsFence, NoProgramOrProcessStartsBehindItButThreadsDo) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!velk_mac::fence_reader(::open("/dev/null", O_RDONLY | O_CLOEXEC))) ::_exit(10);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != EPERM) ::_exit(11);
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    if (forked != -1 || errno != EPERM) ::_exit(12);
    ::execv("/bin/true", argv);
    if (errno != EPERM) ::_exit(13);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    ::_exit(ran ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
