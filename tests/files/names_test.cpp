/*
 * Checks the rules for file names: which ones are accepted, how a taken name is numbered, how free
 * text becomes a plain name, and how a path's extension and last component are read. The free-name
 * tests work on real entries in a temporary folder, since the answer depends on what is there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "files/finder.h"
#include "files/names.h"
#include "files/tidy.h"
#include "files_support.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using files_support::write_file;
using testing_support::repeat;

TEST(SafeName, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The limit is 255 bytes, not characters: 127 two-byte letters make 254 and pass, 128 make 256
  // and fail. Control characters are refused, U+0085 among them, while a no-break space is fine.
  // The literal after \x7f is split because the "b" would otherwise be read as part of the escape.
  const Case cases[] = {
      {repeat("a", 255), true},
      {repeat("a", 256), false},
      {repeat("\u00e9", 128), false},  // 256 bytes in 128 characters
      {repeat("\u00e9", 127), true},
      {"", false},
      {".DS_Store", false},
      {"..", false},
      {".", false},
      {"a:b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f"
       "b",
       false},
      {"a\u0085b", false},
      {std::string("a\0b", 3), false},
      {"a\u00a0b", true},
      {"photo \U0001F600", true},
      {"Report.", true},
      {" spaced ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy::safe_name(c.name), c.safe) << testing::PrintToString(c.name);
}

TEST(FreeName, NumbersTheStemAndKeepsTheExtension) {
  files_support::TempDir dir;
  const std::string folder = dir.path().string();
  struct Case {
    std::vector<std::string> there;
    std::string wished, free;
  };
  // Numbers start at 2 and go before the last dot. A number already in the name is just part of
  // the stem, so "Report 2.pdf" gives "Report 2 2.pdf", and a dot at the very start begins no
  // extension.
  const Case cases[] = {
      {{}, "Report.pdf", "Report.pdf"},
      {{"Report.pdf", "Report 2.pdf"}, "Report.pdf", "Report 3.pdf"},
      {{"Report 2.pdf"}, "Report 2.pdf", "Report 2 2.pdf"},
      {{"notes"}, "notes", "notes 2"},
      {{"file."}, "file.", "file 2."},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar 2.gz"},
      {{".profile"}, ".profile", ".profile 2"},
      {{"Report.final.pdf"}, "Report.final.pdf", "Report.final 2.pdf"},
  };
  for (const auto& c : cases) {
    // Names left from one case would shift the numbers in the next.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (const auto& name : c.there) write_file(dir / name, "x");
    EXPECT_EQ(tidy::free_name(folder, c.wished), c.free) << c.wished;
  }
}

TEST(FreeName, AFolderOrADanglingLinkTakesTheName) {
  files_support::TempDir dir;
  fs::create_directory(dir / "Images");
  // A check that followed the link would find nothing and call the name free.
  fs::create_symlink(dir / "nowhere", dir / "gone.txt");
  EXPECT_EQ(tidy::free_name(dir.path().string(), "Images"), "Images 2");
  EXPECT_EQ(tidy::free_name(dir.path().string(), "gone.txt"), "gone 2.txt");
}

TEST(FreeName, NothingWhenEveryNumberIsTaken) {
  files_support::TempDir dir;
  write_file(dir / "a", "x");
  // Links are enough, as any entry takes a name, even one that points at nothing. With "a" itself,
  // every name up to "a 9999" is gone.
  for (int n = 2; n <= 9999; ++n) ASSERT_EQ(::symlink("x", (dir / ("a " + std::to_string(n))).c_str()), 0);
  EXPECT_EQ(tidy::free_name(dir.path().string(), "a"), std::nullopt);
  EXPECT_EQ(tidy::free_name(dir.path().string(), "b"), "b");
}

TEST(PlainName, SixSteps) {
  struct Case {
    std::string given;
    std::optional<std::string> plain;
  };
  // Dots at the start go once, then blanks: ". . .x" loses one dot and one space and stays ". .x".
  // The limit is 120 characters, not bytes, and the cut comes before a last trim: 119 letters and
  // " b" are cut after the space, which then goes too.
  const Case cases[] = {
      {"Lease agreement: signed", "Lease agreement- signed"},
      {"2024/03 receipt", "2024-03 receipt"},
      {"a\\b", "a-b"},
      {"...hidden", "hidden"},
      {". . .x", ". .x"},
      {"...", std::nullopt},
      {"  . . ", "."},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b\x01\x7f\u0085c", 8), "abc"},
      {"\u00a0 Beach \u3000", "Beach"},
      {repeat("\u00e9", 121), repeat("\u00e9", 120)},
      {repeat("a", 119) + " b", repeat("a", 119)},
  };
  for (const auto& c : cases) EXPECT_EQ(finder::plain_name(c.given), c.plain) << testing::PrintToString(c.given);
}

TEST(Names, ExtensionsAndLastComponents) {
  struct Case {
    std::string path, extension;
    std::optional<std::string> last;
  };
  // The extension is put in lower case beyond ASCII as well, É to é, even when the stem holds a
  // byte that is not valid UTF-8. A slash at the end is ignored, and the root has no last
  // component.
  const Case cases[] = {
      {"/a/Notes.TXT", "txt", "Notes.TXT"},
      {"/a/.bashrc", "", ".bashrc"},
      {"/a/README", "", "README"},
      {"/a/archive.tar.gz", "gz", "archive.tar.gz"},
      {"/a/file.", "", "file."},
      {"x/y/", "", "y"},
      {"/", "", std::nullopt},
      {"/a/.x.PNG", "png", ".x.PNG"},
      {"/a/\xff.\xc3\x89", "\u00e9", "\xff.\xc3\x89"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finder::extension(c.path), c.extension) << c.path;
    const auto last = files::names::last_component(c.path);
    EXPECT_EQ(last ? std::optional<std::string>(*last) : std::nullopt, c.last) << c.path;
  }
  // split() tells an empty extension from none at all, where extension() gives "" for both.
  EXPECT_EQ(files::names::split("file.").ext, std::optional<std::string_view>(""));
}

}  // namespace
