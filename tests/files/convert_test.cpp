/*
 * Checks picture conversion and PDF merging from the JSON call down to the files on the desktop.
 * Convert puts a recorder in place of the program runner and looks at the arguments,
 * ConvertForReal runs the program and looks at the bytes it made, and Merge counts the pages of
 * the result. Several tests set a hook that is given the open folder and the chosen name just
 * before the write. By taking the name there, they show that a file already in place keeps its
 * content.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/programs.h"
#include "files/finder.h"
#include "files/stand_in/seam.h"
#include "files_scene.h"
#include "pdf_support.h"
#include "picture_support.h"

namespace {

namespace fs = std::filesystem;
using actions::Ran;
using files_support::read_file;
using files_support::write_file;
using testing_support::repeat;

// Starts from an explicit array, so that an empty list of paths is still sent as an array.
tk::Json paths_of(const std::vector<fs::path>& paths) {
  tk::Json out = tk::Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

class Convert : public files_scene::Scene {
 protected:
  // Null for format or side means that it was not said, which is not the same as an empty or zero
  // value.
  tk::Answer convert(const std::vector<fs::path>& paths, tk::Json format, tk::Json side) {
    return call("finder_convert_images", {{"paths", paths_of(paths)}, {"format", format}, {"maxSide", side}});
  }
  fs::path at(const std::string& name) const { return desktop() / name; }
};

TEST_F(Convert, SettingsAreRefusedBeforeAnything) {
  write_file(at("a.png"), "png");
  struct Case {
    tk::Json format, side;
    std::string error;
  };
  // Format names are compared with their case, so "JPG" is refused where "jpg" is taken. An empty
  // format counts as a wrong name and not as a missing one, which is why its message begins with a
  // space.
  const Case cases[] = {
      {nullptr, nullptr, "Say a format or a size."},
      {"JPG", nullptr, "JPG is not a picture format Velk makes."},
      {"webp", 100, "webp is not a picture format Velk makes."},
      {"", nullptr, " is not a picture format Velk makes."},
  };
  for (const auto& c : cases) {
    auto a = convert({at("a.png")}, c.format, c.side);
    // One comparison serves both outcomes: a call that wrongly succeeds shows its JSON in place of
    // the error.
    EXPECT_EQ(a.ok() ? a.value().json.dump() : a.error(), c.error);
  }
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(Convert, TheArgumentsSizesAndNames) {
  write_file(at("IMG_1.HEIC"), "x");
  write_file(at("a.png"), "x");
  // Takes the name that the last case below would otherwise get, which pushes it on to "a 1600px
  // 2.jpg".
  write_file(at("a 1600px.jpg"), "taken");
  recorder.answer(actions::programs::sips(), Ran{"", "", true});
  struct Case {
    fs::path source;
    tk::Json format, side;
    std::vector<std::string> args;
  };
  // In args an empty string stands for the source path, and the last entry is a bare name; the
  // loop fills in both. The size is held between 16 and 16384, so 0 becomes 16 and 20000 becomes
  // 16384, and the name shows the size used. Without a format, the source's extension is kept in
  // lower case. Converting a.png to png finds its own name taken and gets "a 2.png".
  const Case cases[] = {
      {at("IMG_1.HEIC"), "jpeg", 1600, {"-s", "format", "jpeg", "-Z", "1600", "", "--out", "IMG_1 1600px.jpg"}},
      {at("IMG_1.HEIC"), nullptr, 800, {"-Z", "800", "", "--out", "IMG_1 800px.heic"}},
      {at("IMG_1.HEIC"), "png", nullptr, {"-s", "format", "png", "", "--out", "IMG_1.png"}},
      {at("a.png"), "jpg", 0, {"-s", "format", "jpeg", "-Z", "16", "", "--out", "a 16px.jpg"}},
      {at("a.png"), "tiff", 20000, {"-s", "format", "tiff", "-Z", "16384", "", "--out", "a 16384px.tiff"}},
      {at("a.png"), "png", nullptr, {"-s", "format", "png", "", "--out", "a 2.png"}},
      {at("a.png"), "jpeg", 1600, {"-s", "format", "jpeg", "-Z", "1600", "", "--out", "a 1600px 2.jpg"}},
  };
  for (const auto& c : cases) {
    // A recorder for each case, so that calls() holds that case's run alone. It writes no
    // pictures, so a name given in one case is still free in the next.
    actions::Recorder rec;
    actions::ScopedRunner scoped(rec);
    rec.answer(actions::programs::sips(), Ran{"", "", true});
    EXPECT_TRUE(convert({c.source}, c.format, c.side).ok());
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto want = c.args;
    for (auto& a : want)
      if (a.empty()) a = c.source.string();
    want.back() = at(want.back()).string();
    EXPECT_EQ(calls[0].args, want);
    EXPECT_EQ(calls[0].limit, std::chrono::seconds(60));
  }
}

TEST_F(Convert, OnlyPicturesAmongTheFirstHundredAndRunnerErrorsEndTheCall) {
  std::vector<fs::path> paths;
  // The text files use up the first hundred places, so the twenty pictures behind them are not
  // reached. If pictures were picked out before the cut, there would be runs to record.
  for (int i = 0; i < 100; ++i) paths.push_back(at("t" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 20; ++i) paths.push_back(at("p" + std::to_string(i) + ".png"));
  auto a = convert(paths, "png", nullptr);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().json, tk::Json::array());
  EXPECT_TRUE(recorder.calls().empty());
  // An error from the runner, unlike a picture that can't be converted, ends the whole call and is
  // passed on word for word.
  recorder.answer(actions::programs::sips(), velk::Err{"/usr/bin/sips did not finish within 60s"});
  EXPECT_EQ(convert({at("x.png")}, "png", nullptr).error(), "/usr/bin/sips did not finish within 60s");
  // A picture path without a folder is left out with no error.
  EXPECT_EQ(convert({fs::path("loose.png")}, "png", nullptr).value().json, tk::Json::array());
}

class ConvertForReal : public files_scene::RealScene {
 protected:
  tk::Json convert(const std::vector<fs::path>& paths, tk::Json format, tk::Json side) {
    return answer("finder_convert_images", {{"paths", paths_of(paths)}, {"format", format}, {"maxSide", side}});
  }
  fs::path at(const std::string& name) const { return desktop() / name; }
  // A picture made by velk-mac as sips from a PNG drawn here.
  void picture(const fs::path& path, int w, int h, const std::string& format) {
    // The PNG is drawn in the home folder and not on the desktop, so it does not show up when a
    // test lists the desktop.
    const fs::path drawn = home->path() / "source.png";
    ASSERT_TRUE(picture_support::draw_png(drawn.string(), w, h, {{"Hi", 2, h / 2.0}}, h / 3.0));
    auto ran = actions::run(actions::programs::sips(), {"-s", "format", format, drawn.string(), "--out", path.string()},
                            std::chrono::seconds(60));
    ASSERT_TRUE(ran.ok() && ran.value().ok) << (ran.ok() ? ran.value().err : ran.error());
  }
  static std::string head(const fs::path& p, size_t n) { return read_file(p).substr(0, n); }
};

TEST_F(ConvertForReal, HeicToJpegAndAResizedGifStaysGif) {
  picture(at("IMG_1.HEIC"), 64, 48, "heic");
  picture(at("anim.gif"), 300, 200, "gif");
  const auto made = convert({at("IMG_1.HEIC")}, "jpeg", nullptr);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], at("IMG_1.jpg").string());
  // JPEG data begins with these three bytes, so the picture was really converted and not just
  // renamed. The GIF check below works the same way.
  EXPECT_EQ(head(at("IMG_1.jpg"), 3), "\xff\xd8\xff");
  const auto gif = convert({at("anim.gif")}, nullptr, 100);
  ASSERT_EQ(gif.size(), 1u);
  EXPECT_EQ(gif[0], at("anim 100px.gif").string());
  EXPECT_EQ(head(at("anim 100px.gif"), 6), "GIF89a");
  // The GIF's logical screen: 100 x 67.
  const std::string g = read_file(at("anim 100px.gif"));
  // The width is stored low byte first. Each char is made unsigned before the shift, since a plain
  // char may be signed and a byte above 127 would then spoil the sum. The longer side, 300,
  // becomes 100, and 200 * 100 / 300 rounds to 67.
  EXPECT_EQ(static_cast<unsigned char>(g[6]) | (static_cast<unsigned char>(g[7]) << 8), 100);
}

TEST_F(ConvertForReal, WhatIsNoPictureIsLeftOutSilently) {
  write_file(at("text.png"), "not a picture");
  // Opening a pipe that has no writer blocks by default, so a conversion that simply opened it
  // would hang here.
  ASSERT_EQ(::mkfifo(at("pipe.png").c_str(), 0644), 0);
  // A PNG that declares 100,000 x 100,000 pixels.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 29);
  // Explicit lengths keep the zero bytes, at which a C string would end. The first 29 bytes are
  // the 8 of the signature, 4 of length, 4 of "IHDR" and 13 of header data; the four zeros stand
  // where the checksum goes.
  png += std::string("\0\0\0\0", 4);
  write_file(at("huge.png"), png);
  EXPECT_EQ(convert({at("text.png"), at("pipe.png"), at("huge.png")}, "jpeg", 100), tk::Json::array());
  // The sources are still there, and no half-made picture was left beside them.
  EXPECT_EQ(names_in(desktop()), (std::vector<std::string>{"huge.png", "pipe.png", "text.png"}));
}

TEST_F(ConvertForReal, AFilePutAtTheFreeNameSurvives) {
  picture(at("a.png"), 40, 30, "png");
  // The hook takes every name it is given, so no try can succeed and the picture is left out.
  files::seam::stand_in::set_hook([](int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  });
  EXPECT_EQ(convert({at("a.png")}, "jpeg", nullptr), tk::Json::array());
  EXPECT_EQ(read_file(at("a.jpg")), "theirs");
  // velk-mac as sips itself never writes over what is there, nor through a link.
  fs::create_symlink(home->path() / "elsewhere.jpg", at("link.jpg"));
  auto ran = actions::run(actions::programs::sips(),
                          {"-s", "format", "jpeg", at("a.png").string(), "--out", at("link.jpg").string()},
                          std::chrono::seconds(60));
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(ran.value().ok);
  // The link points at nothing, so a write that followed it would have created this file.
  EXPECT_FALSE(fs::exists(home->path() / "elsewhere.jpg"));
}

// Two conversions of one picture at the same moment: the second takes the
// free name between the first's look-up and its write, so the first goes on
// to the next free name.
TEST_F(ConvertForReal, TwoConversionsAtOnceMakeTwoPictures) {
  picture(at("a.png"), 40, 30, "png");
  // Starts as an empty list, so if the hook never ran, the comparison below fails.
  velk::Result<std::vector<std::string>> other = std::vector<std::string>{};
  files::seam::stand_in::set_hook([&, done = false](int, const std::string&) mutable {
    // The inner conversion comes to this same hook before its own write. The flag is set before
    // that call starts, otherwise the hook would call itself without end.
    if (std::exchange(done, true)) return;
    other = finder::convert_images({at("a.png").string()}, std::string("jpeg"), std::nullopt);
  });
  const auto made = convert({at("a.png")}, "jpeg", nullptr);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other.value(), std::vector<std::string>{at("a.jpg").string()});
  // The inner call has taken a.jpg by the time the outer one writes, so the outer one has to look
  // for a name again.
  EXPECT_EQ(made, tk::Json::array({at("a 2.jpg").string()}));
  for (const char* name : {"a.jpg", "a 2.jpg"}) EXPECT_EQ(head(at(name), 3), "\xff\xd8\xff") << name;
}

// A name taken again before every write: sips is run four times, each time
// under the next free name, then the picture is left out.
TEST_F(ConvertForReal, ANameTakenAtEveryTryIsLeftOutAfterFourRuns) {
  picture(at("a.png"), 40, 30, "png");
  files::seam::stand_in::set_hook([](int folder, const std::string& name) {
    // O_EXCL makes the hook itself fail if it is given a name already taken, so each try has to
    // come with a fresh one.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  });
  EXPECT_EQ(convert({at("a.png")}, "jpeg", nullptr), tk::Json::array());
  EXPECT_EQ(names_in(desktop()), (std::vector<std::string>{"a 2.jpg", "a 3.jpg", "a 4.jpg", "a.jpg", "a.png"}));
  for (const char* name : {"a.jpg", "a 2.jpg", "a 3.jpg", "a 4.jpg"}) EXPECT_EQ(read_file(at(name)), "theirs");
}

class Merge : public files_scene::Scene {
 protected:
  tk::Answer merge(const std::vector<fs::path>& paths, const std::string& name) {
    return call("finder_merge_pdfs", {{"paths", paths_of(paths)}, {"name", name}});
  }
  fs::path at(const std::string& name) const { return desktop() / name; }
  void SetUp() override {
    // Comes first, since the PDFs are then written to the scene's desktop.
    Scene::SetUp();
    pdf_support::make_pdf(at("three.pdf"), {"one", "two", "three"});
    pdf_support::make_pdf(at("two.pdf"), {"four", "five"});
  }
};

TEST_F(Merge, PagesInOrderUnderAFreeName) {
  // The extension counts in any case, and notes.txt, which was never made, is passed over because
  // it is no PDF. Three and two pages make the five below.
  fs::rename(at("two.pdf"), at("two.PDF"));
  auto a = merge({at("three.pdf"), at("notes.txt"), at("two.PDF")}, "  Merged ");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value().json, at("Merged.pdf").string());
  EXPECT_EQ(pdf_support::page_count(at("Merged.pdf")), 5);
  auto again = merge({at("three.pdf"), at("two.PDF")}, "Merged");
  EXPECT_EQ(again.value().json, at("Merged 2.pdf").string());
  // The extension is added even to a name that already ends in it.
  auto named = merge({at("three.pdf"), at("two.PDF")}, "Merged.pdf");
  EXPECT_EQ(named.value().json, at("Merged.pdf.pdf").string());
}

TEST_F(Merge, RefusalsInOrder) {
  pdf_support::lock_pdf(at("two.pdf"), at("locked.pdf"));
  write_file(at("broken.pdf"), "%PDF-1.4 nothing");
  struct Case {
    std::vector<fs::path> paths;
    std::string name, error;
  };
  // The rows follow the order of the checks: number of PDFs, name, folder, opening, writing. The
  // first two also have an empty name, yet the count is what they are told about. A name of 300
  // bytes or one with a zero byte passes the name check and fails only at the write. In
  // "tw\0o.pdf" the message keeps the whole name, not just the part before the zero.
  const Case cases[] = {
      {{at("a.txt")}, "", "There are no PDFs selected."},
      {{at("three.pdf"), at("a.png"), at("b.png"), at("c.png")}, "", "Select two or more PDFs to merge."},
      {{at("three.pdf"), at("two.pdf")}, "   ", "That is not a file name."},
      {{at("three.pdf"), at("two.pdf")}, ".hidden", "That is not a file name."},
      {{at("three.pdf"), at("two.pdf")}, "a:b", "That is not a file name."},
      {{at("three.pdf"), at("two.pdf")}, "a/b", "That is not a file name."},
      {{"three.pdf", "two.pdf"}, "M", "The PDFs are in no folder."},
      {{at("three.pdf"), at("locked.pdf")}, "M", "locked.pdf is locked with a password."},
      {{at("three.pdf"), at("broken.pdf")}, "M", "broken.pdf could not be opened as a PDF."},
      {{at("three.pdf"), at("gone.pdf")}, "M", "gone.pdf could not be opened as a PDF."},
      {{at("three.pdf"), at(std::string("tw\0o.pdf", 8))},
       "M",
       std::string("tw\0o.pdf", 8) + " could not be opened as a PDF."},
      {{at("three.pdf"), at("two.pdf")}, repeat("n", 300), "The merged PDF could not be written."},
      {{at("three.pdf"), at("two.pdf")}, std::string("a\0b", 3), "The merged PDF could not be written."},
  };
  for (const auto& c : cases) EXPECT_EQ(merge(c.paths, c.name).error(), c.error) << c.name;
  // None of the refusals left a file behind, not even those that got as far as writing.
  EXPECT_EQ(names_in(desktop()), (std::vector<std::string>{"broken.pdf", "locked.pdf", "three.pdf", "two.pdf"}));
}

TEST_F(Merge, AFilePutAtTheFreeNameSurvives) {
  files::seam::stand_in::set_hook([done = false](int folder, const std::string& name) mutable {
    // Only the first name is taken; the second try, "M 2.pdf", goes through.
    if (std::exchange(done, true)) return;
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  });
  auto a = merge({at("three.pdf"), at("two.pdf")}, "M");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value().json, at("M 2.pdf").string());
  EXPECT_EQ(read_file(at("M.pdf")), "theirs");
  EXPECT_EQ(pdf_support::page_count(at("M 2.pdf")), 5);
}

TEST_F(Merge, AFailedWriteLeavesNothing) {
  // Set after SetUp has made the sources, which are not held to it. The merged PDF is larger than
  // 100 bytes, so its write breaks off and what was begun has to be gone afterwards.
  files_support::FileSizeLimit limit(100);
  EXPECT_EQ(merge({at("three.pdf"), at("two.pdf")}, "M").error(), "The merged PDF could not be written.");
  EXPECT_FALSE(fs::exists(at("M.pdf")));
}

}  // namespace
