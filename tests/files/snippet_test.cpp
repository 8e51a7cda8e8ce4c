/*
 * Asks finder_snippet for a short text and, for pictures, a small image, and asks
 * files_tidy_snippets for one text per name. The first answers with an error when a file is
 * missing or unreadable; the second gives an empty string in that place so that its list still
 * lines up with the names. Some tests let a recorder answer for sips, others run it, since the
 * words and the small picture are made separately and one can fail without the other.
 */
#include <gtest/gtest.h>

#include "common/programs.h"
#include "files_scene.h"
#include "pdf_support.h"
#include "picture_kinds.h"
#include "picture_support.h"

namespace {

namespace fs = std::filesystem;
using files_support::write_file;
using testing_support::repeat;

class Snippet : public files_scene::Scene {
 protected:
  fs::path at(const std::string& name) const { return desktop() / name; }
  tk::Answer snippet(const fs::path& path) { return call("finder_snippet", {{"path", path.string()}}); }
};

TEST_F(Snippet, TextIsClippedToFifteenHundredCharacters) {
  write_file(at("long.txt"), "  \n" + repeat("\u00e9", 5000) + "\n");
  write_file(at("README"), "read me");
  const auto s = snippet(at("long.txt"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value().json["kind"], "text");
  EXPECT_EQ(s.value().json["text"], repeat("\u00e9", 1500) + "\u2026");
  EXPECT_EQ(s.value().json["picture"], nullptr);
  // Comparing the dump also fixes the order of the keys and that picture is present as null.
  EXPECT_EQ(snippet(at("README")).value().json.dump(), R"({"kind":"text","text":"read me","picture":null})");
}

TEST_F(Snippet, RecordingsHaveNoTextAndMissingThingsAreGone) {
  write_file(at("memo.m4a"), "sound");
  // A recording succeeds with an empty text, unlike the blank text file below, which is an error.
  EXPECT_EQ(snippet(at("memo.m4a")).value().json["text"], "");
  fs::create_directory(at("Folder"));
  // Neither link has a target yet. The first never gets one and counts as gone; the second is
  // followed once README.txt is written.
  fs::create_symlink(at("nowhere"), at("broken.txt"));
  fs::create_symlink(at("README.txt"), at("link.txt"));
  write_file(at("README.txt"), "linked");
  for (const char* name : {"Folder", "broken.txt", "gone.txt"})
    EXPECT_EQ(snippet(at(name)).error(), "That file is not there any more.") << name;
  EXPECT_EQ(snippet(at("link.txt")).value().json["text"], "linked");
  write_file(at("blank.txt"), "   ");
  EXPECT_EQ(snippet(at("blank.txt")).error(), "blank.txt has no words Velk can read.");
}

TEST_F(Snippet, PicturesAreRecognisedAndMadeSmall) {
  ASSERT_TRUE(picture_support::draw_png(at("grid.PNG").string(), 900, 320, picture_support::grid()));
  ASSERT_TRUE(picture_support::draw_png(at("blank.png").string(), 200, 100, {}));
  // sips fails: the recognised text still comes, without a picture.
  recorder.answer("/usr/bin/sips", actions::Ran{"", "", false});
  auto s = snippet(at("grid.PNG"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value().json.dump(),
            tk::Json({{"kind", "picture"}, {"text", picture_support::kGridText}, {"picture", nullptr}}).dump());
  // sips works: a picture, and no words at all gives "".
  runner.reset();  // from here the programs really run
  auto b = snippet(at("blank.png"));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value().json["kind"], "picture");
  EXPECT_EQ(b.value().json["text"], "");
  // The picture is base64 text, in which the bytes FF D8 FF come out as /9j/.
  EXPECT_TRUE(b.value().json["picture"].get<std::string>().starts_with("/9j/"));  // a JPEG's first bytes
  // A file named like a picture that is none: the recogniser's error ends it.
  write_file(at("fake.png"), "not a picture");
  EXPECT_EQ(snippet(at("fake.png")).error(), "The file is not a picture that can be read.");
}

TEST_F(Snippet, TidySnippetsGiveOneTextPerNameAndEmptyForFailures) {
  // The text has 336 characters, enough to be cut at 240.
  pdf_support::make_pdf(desktop() / "Lease.pdf", {"Lease agreement between two parties " + repeat("x", 300)});
  write_file(desktop() / ".hidden", "hidden words");
  const auto texts =
      answer("files_tidy_snippets", {{"folder", "desktop"}, {"names", {"Lease.pdf", ".hidden", "gone"}}});
  ASSERT_EQ(texts.size(), 3u);
  const std::string first = texts[0];
  EXPECT_TRUE(first.starts_with("Lease agreement between two parties")) << first;
  EXPECT_TRUE(first.ends_with("\u2026"));
  EXPECT_EQ(first.size(), 240 + std::string("\u2026").size());  // 240 ASCII characters, then the ellipsis
  // The hidden file exists and has words, yet gives the same empty text as the missing one.
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "");
  // One name more than is answered. Even missing names give an entry, so the size shows the cap of
  // 60.
  std::vector<std::string> names(61, "gone");
  EXPECT_EQ(answer("files_tidy_snippets", {{"folder", "downloads"}, {"names", names}}).size(), 60u);
}

// The same helpers on the scene that runs the programs, because sips has to write and read real
// HEIC data here.
class SnippetForReal : public files_scene::RealScene {
 protected:
  fs::path at(const std::string& name) const { return desktop() / name; }
  tk::Answer snippet(const fs::path& path) { return call("finder_snippet", {{"path", path.string()}}); }
};

// The recogniser reads no HEIF itself: sips makes a PNG of what it accepts,
// and what it refuses is no picture, as any other file that is none.
TEST_F(SnippetForReal, AHeicGivesItsWordsAndARefusedHeifIsNoPicture) {
  const fs::path drawn = home->path() / "drawn.png";
  ASSERT_TRUE(picture_support::draw_png(drawn.string(), 900, 320, picture_support::grid()));
  // The sample is made from a drawn PNG, which lies outside the desktop.
  auto ran = actions::run(actions::programs::sips(),
                          {"-s", "format", "heic", drawn.string(), "--out", at("IMG_2.HEIC").string()},
                          std::chrono::seconds(60));
  // Two separate conditions: the program could be run, and it reported success. Each has its own
  // error text.
  ASSERT_TRUE(ran.ok() && ran.value().ok) << (ran.ok() ? ran.value().err : ran.error());
  auto s = snippet(at("IMG_2.HEIC"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value().json["kind"], "picture");
  EXPECT_EQ(s.value().json["text"], picture_support::kGridText);
  EXPECT_TRUE(s.value().json["picture"].get<std::string>().starts_with("/9j/"));  // a JPEG's first bytes

  using picture_kinds::Make;
  // Both files are named .heic, so the refusal has to come from their content and not from the
  // extension.
  for (const auto& refused : {picture_kinds::Sample{"branded.heic", Make::heic_branded_avif, false},
                              picture_kinds::Sample{"plain.heic", Make::av1_under_mif1, false}}) {
    const fs::path path = picture_kinds::make(desktop(), refused);
    EXPECT_EQ(snippet(path).error(), "The file is not a picture that can be read.") << refused.name;
  }
}

}  // namespace
