// Files named as pictures, handed over, made into snippets and converted
// through the whole command path with the real velk-mac: what is not one of
// the picture kinds is answered as a file that is no picture, nothing is
// started beside velk-mac, and nothing is left in the temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/scratch_file.h"
#include "files_scene.h"
#include "picture_kinds.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PictureKinds : public files_scene::RealScene, public ::testing::WithParamInterface<picture_kinds::Sample> {
 protected:
  void SetUp() override {
    RealScene::SetUp();
    // The program's private folder, made (once per process) before the
    // temporary folder is this test's own, which goes with the test.
    auto probe = actions::scratch_path("probe", "x");
    ASSERT_TRUE(probe.ok()) << probe.error();
    private_folder = fs::path(probe.value()).parent_path();
    fs::create_directories(home->path() / "tmp");
    picture_kinds::stub_ghostscript(home->path() / "bin", home->path() / "gs.log");
    const char* path = std::getenv("PATH");
    search.emplace("PATH", (home->path() / "bin").string() + ":" + (path ? path : "/usr/bin"));
    tmp.emplace("TMPDIR", (home->path() / "tmp").string());
  }
  void TearDown() override {
    tmp.reset();
    search.reset();
    RealScene::TearDown();
  }
  fs::path private_folder;
  std::optional<ScopedEnv> search, tmp;
};

TEST_P(PictureKinds, OnlyThePictureKindsAreReadThroughEveryCaller) {
  const auto& sample = GetParam();
  const fs::path source = picture_kinds::make(desktop(), sample);
  const auto private_before = entries(private_folder);
  const auto desktop_before = entries(desktop());

  const auto handed = call("mac_read_file", {{"path", source.string()}});
  if (sample.picture) {
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_EQ(handed.value().json["kind"], "picture");
    // Base64 of a JPEG's first bytes.
    EXPECT_TRUE(handed.value().json["picture"].get<std::string>().starts_with("/9j/"));
  } else {
    EXPECT_EQ(handed.ok() ? handed.value().json.dump() : handed.error(),
              std::string(sample.name) + " could not be read as a picture.");
  }

  // The recogniser may refuse first; when it does not, the picture is there
  // exactly when the file is one.
  const auto snippet = call("finder_snippet", {{"path", source.string()}});
  // A HEIF is recognised through sips: what it refuses is no picture.
  if (sample.make == picture_kinds::Make::around_picture && !sample.picture) {
    EXPECT_EQ(snippet.ok() ? snippet.value().json.dump() : snippet.error(),
              "The file is not a picture that can be read.");
  }
  if (snippet.ok()) {
    EXPECT_EQ(snippet.value().json["kind"], "picture");
    EXPECT_EQ(snippet.value().json["picture"].is_string(), sample.picture) << snippet.value().json.dump();
  }

  const auto made = answer("finder_convert_images", {{"paths", {source.string()}}, {"format", "jpeg"}});
  if (sample.picture) {
    const fs::path jpeg = desktop() / (source.stem().string() + ".jpg");
    EXPECT_EQ(made, tk::Json::array({jpeg.string()}));
    EXPECT_EQ(files_support::read_file(jpeg).substr(0, 3), "\xff\xd8\xff");
  } else {
    EXPECT_EQ(made, tk::Json::array());
    EXPECT_EQ(entries(desktop()), desktop_before);
  }

  EXPECT_EQ(files_support::read_file(home->path() / "gs.log"), "(missing)") << "Ghostscript ran";
  // Nothing is left in the temporary folder, nor in the private one.
  EXPECT_EQ(entries(home->path() / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(entries(private_folder), private_before);
}

INSTANTIATE_TEST_SUITE_P(Samples, PictureKinds, ::testing::ValuesIn(picture_kinds::samples()),
                         [](const auto& info) { return picture_kinds::label(info.param); });

}  // namespace
