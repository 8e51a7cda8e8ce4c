/*
 * Drives mac_recent_files against scripted mdfind answers, so the tests check the query text sent
 * out and how the returned paths are filtered. With both groups asked for, the screenshot search
 * runs before the download search. Answers are queued and recorded calls are indexed in that
 * order, so swapping the searches would break most of these expectations. The last test calls the
 * path rule directly, with a fixed home.
 */
#include <gtest/gtest.h>

#include "common/programs.h"
#include "files/recent.h"
#include "files_scene.h"

namespace {

namespace fs = std::filesystem;
using actions::Ran;

class Recent : public files_scene::Scene {
 protected:
  tk::Json recent(uint32_t seconds, bool screenshots, bool downloads) {
    return answer("mac_recent_files", {{"seconds", seconds}, {"screenshots", screenshots}, {"downloads", downloads}});
  }
  std::string h() const { return home->path().string(); }
};

TEST_F(Recent, TheWindowAndTheQueries) {
  recorder.answer(actions::programs::mdfind(), Ran{"", "", true});
  // Seconds are held to 5 through 300: 0 is searched as 5, 301 as 300, and 30 stays. Each round
  // makes two calls, so calls[2] is the screenshot search for 301 and calls[5] the download search
  // for 30.
  for (uint32_t s : {0u, 301u, 30u}) recent(s, true, true);
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].args,
            std::vector<std::string>{"kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-5)"});
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(4));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"-onlyin", h() + "/Downloads", "kMDItemFSContentChangeDate >= $time.now(-5)"}));
  EXPECT_EQ(calls[2].args.back(), "kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-300)");
  EXPECT_EQ(calls[5].args.back(), "kMDItemFSContentChangeDate >= $time.now(-30)");
}

TEST_F(Recent, NothingAskedNothingRun) {
  EXPECT_EQ(recent(30, false, false), tk::Json::array());
  EXPECT_TRUE(recorder.calls().empty());
  // With no HOME the command refuses before it searches, rather than giving an empty list.
  testing_support::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(refusal("mac_recent_files", {{"seconds", 30}, {"screenshots", true}, {"downloads", true}}),
            "No home folder.");
}

// A HOME that is no absolute path is no home, even where it leads to one from
// here.
TEST_F(Recent, ARelativeHomeIsNoHome) {
  // This answer would yield a download if a search ran, so the refusals below come from the HOME
  // check and not from an empty result.
  recorder.answer(actions::programs::mdfind(), Ran{h() + "/Downloads/report.pdf\n", "", true});
  const std::string relative = fs::relative(home->path(), fs::current_path()).string();
  for (const std::string& value : {relative, std::string("."), std::string()}) {
    testing_support::ScopedHome refused(value);
    EXPECT_EQ(refusal("mac_recent_files", {{"seconds", 30}, {"screenshots", true}, {"downloads", true}}),
              "No home folder.")
        << value;
  }
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(Recent, PicksTheFirstEightOfTheirOwnFiles) {
  // Of these lines the first path is kept once its spaces and carriage return are trimmed. The
  // blank line, Library, the dot folder, /tmp and the sibling folder that merely begins with the
  // home's text all drop out.
  std::string shots = "   \n  " + h() + "/Desktop/Screen Shot.png  \r\n" + h() + "/Library/Caches/a.png\n" + h() +
                      "/.cache/b.png\n/tmp/c.png\n" + h() + "x/d.png\n";
  for (int i = 0; i < 12; ++i) shots += h() + "/Pictures/s" + std::to_string(i) + ".png\n";
  // One of these seven survives: report.pdf directly in Downloads. The upper-case x.TMP shows that
  // the ending is matched whatever its case.
  const std::string downloads = h() + "/Downloads/report.pdf\n" + h() + "/Downloads/old/report.pdf\n" + h() +
                                "/Downloads/report.pdf.crdownload\n" + h() + "/Downloads/movie.part\n" + h() +
                                "/Downloads/README\n" + h() + "/Downloads/Tool.app\n" + h() + "/Downloads/x.TMP\n";
  recorder.answer(actions::programs::mdfind(), Ran{shots, "", true});
  recorder.answer(actions::programs::mdfind(), Ran{downloads, "", true});
  const auto list = recent(30, true, true);
  ASSERT_EQ(list.size(), 9u) << list.dump();
  EXPECT_EQ(list[0].dump(),
            tk::Json({{"path", h() + "/Desktop/Screen Shot.png"}, {"name", "Screen Shot.png"}, {"kind", "screenshot"}})
                .dump());
  // Thirteen screenshots qualify and eight are kept: Screen Shot.png, then s0 to s6, at 0 to 7.
  // The download follows at 8.
  EXPECT_EQ(list[7]["name"], "s6.png");
  EXPECT_EQ(list[8]["path"], h() + "/Downloads/report.pdf");
  EXPECT_EQ(list[8]["kind"], "download");
}

TEST_F(Recent, ARunnerErrorDropsBothGroupsAFailedSearchIsEmpty) {
  recorder.answer(actions::programs::mdfind(), Ran{h() + "/Desktop/a.png\n", "", true});
  recorder.answer(actions::programs::mdfind(), velk::Err{"could not start mdfind: gone"});
  EXPECT_EQ(refusal("mac_recent_files", {{"seconds", 30}, {"screenshots", true}, {"downloads", true}}),
            "could not start mdfind: gone");
  actions::Recorder rec;
  actions::ScopedRunner scoped(rec);
  // The program ran but reported failure, so its output is ignored although it names a good path.
  rec.answer(actions::programs::mdfind(), Ran{h() + "/Desktop/a.png\n", "", false});
  EXPECT_EQ(recent(30, true, false), tk::Json::array());
}

TEST(RecentTheirs, ComponentByComponent) {
  struct Case {
    std::string path;
    bool theirs;
  };
  // Library and .app are matched with their case, at any depth; a component starting with a dot is
  // refused, and a doubled slash does no harm.
  const Case cases[] = {
      {"/Users/x/Desktop/a.png", true},   {"/Users/xy/file.png", false},      {"/Users/x", true},
      {"/Users/x/Library/a.png", false},  {"/Users/x/a/Library/b", false},    {"/Users/x/library/b.png", true},
      {"/Users/x/Photo.APP/b.png", true}, {"/Users/x/Tool.app/b.png", false}, {"/Users/x/.app", false},
      {"/Users/x/a/.b.png", false},       {"/Users/x//Desktop/a.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(recent::theirs(c.path, "/Users/x"), c.theirs) << c.path;
}

}  // namespace
