/*
 * Checks the argument lists built for Spotlight queries, then runs such lists through the search
 * program on real trees of files. The first fixture makes a temporary folder, points HOME at it
 * and turns the printed lines back into paths, which each test compares in order with the list it
 * expects. The second fixture adds a tree with paths too long for one system call, so it makes and
 * changes files through open folder descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/programs.h"
#include "common/spotlight.h"
#include "env_support.h"
#include "files_support.h"
#include "platform/own_files.h"
#include "platform/run.h"

namespace fs = std::filesystem;
namespace spotlight = actions::spotlight;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

TEST(Spotlight, TheArgumentFormsOfTheFourQueries) {
  // named() puts the text after -name, so a leading dash is harmless there and it can return plain
  // arguments. matching() passes the text bare and may refuse it, hence the result that has to be
  // unwrapped.
  EXPECT_EQ(spotlight::named("/Users/ada", "-draft"), (Paths{"-onlyin", "/Users/ada", "-name", "-draft"}));
  EXPECT_EQ(spotlight::matching("/Users/ada", "tax 2024").value(), (Paths{"-onlyin", "/Users/ada", "tax 2024"}));
  EXPECT_EQ(spotlight::at_least("/Users/ada", 524288000),
            (Paths{"-onlyin", "/Users/ada", "kMDItemFSSize >= 524288000"}));
  EXPECT_EQ(spotlight::changed_within("/Users/ada/Downloads", 600),
            (Paths{"-onlyin", "/Users/ada/Downloads", "kMDItemFSContentChangeDate >= $time.now(-600)"}));
  EXPECT_EQ(spotlight::screenshots_within(3600),
            (Paths{"kMDItemIsScreenCapture == 1 && kMDItemContentCreationDate >= $time.now(-3600)"}));
  // A free query is the one place where the person's text could be read as an option.
  auto refused = spotlight::matching("/Users/ada", "-onlyin");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "a Spotlight search may not begin with \"-\"");

  // Only a line end separates paths, so the space in "/c d" stays, and the empty line between two
  // paths gives no entry.
  EXPECT_EQ(spotlight::paths("/a/b\n\n/c d\n/e"), (Paths{"/a/b", "/c d", "/e"}));
  EXPECT_EQ(spotlight::paths(""), Paths{});
}

namespace {

// A folder of files for the stand-in search, which is also HOME.
class SpotlightStandIn : public ::testing::Test {
 protected:
  // Makes the missing parent folders too, and returns the full path in the form the search prints,
  // so it can stand directly in an expected list.
  std::string file(const std::string& rel, size_t size = 1) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }
  std::string folder(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return (dir_ / rel).string();
  }
  // Sets both the access and the change time to whole seconds before now. AT_SYMLINK_NOFOLLOW
  // makes it act on the entry named, not on what a link points to.
  static void age(const std::string& path, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const timespec t{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // What the search prints, as the callers read it; the program must succeed.
  Paths find(const std::vector<std::string>& args) {
    // Two things can fail: the run itself, which leaves no value to read and so returns early, and
    // the program, which reports through value().ok and its error text.
    auto ran = actions::run(actions::programs::mdfind(), args, 4s);
    EXPECT_TRUE(ran.ok()) << ran.error();
    if (!ran.ok()) return {};
    EXPECT_TRUE(ran.value().ok) << ran.value().err;
    return spotlight::paths(ran.value().out);
  }
  std::string d() const { return dir_.string(); }

  // The order of these members matters: dir_ is read from tmp_, and home_ from dir_. They are
  // destroyed in reverse, so home_ ends before the folder it names.
  files_support::TempDir tmp_{"velk-spot"};
  const fs::path dir_ = tmp_.path();
  testing_support::ScopedHome home_{dir_.string()};
};

}  // namespace

TEST_F(SpotlightStandIn, NamesAndFreeTextMatchNamesInAnyCaseUnderTheFolderOnly) {
  const auto reports = folder("Reports");
  const auto quarterly = file("Reports/Quarterly REPORT.pdf");
  file("Reports/notes.txt");
  file(".hidden/report.txt");  // hidden: not indexed
  const auto other = folder("report-drafts");
  file("Music/song.mp3");

  // Only an entry's own name counts: Reports/notes.txt is left out although its folder matches.
  // The list is in byte order, so "Reports" and what it holds come before "report-drafts",
  // capitals sorting first.
  EXPECT_EQ(find(spotlight::named(d(), "report")), (Paths{reports, quarterly, other}));
  // The folder searched is not itself a result, though "Reports" would match the text.
  EXPECT_EQ(find(spotlight::matching(reports, "Report").value()), Paths{quarterly});
  EXPECT_EQ(find(spotlight::named(d(), "nothing like it")), Paths{});
}

TEST_F(SpotlightStandIn, SizeAndChangeQueriesLookAtTheFilesThemselves) {
  const auto big = file("Movies/big.mov", 3000);
  file("Movies/small.mov", 10);
  const auto old = file("Downloads/old.zip", 10);
  const auto recent = file("Downloads/new.zip", 10);
  const auto downloads = (dir_ / "Downloads").string();
  // 48 hours are 172,800 seconds: outside the 3,600 of the first change query, inside the 259,200
  // of the second.
  age(old, std::chrono::hours(48));

  EXPECT_EQ(find(spotlight::at_least(d(), 3000)), Paths{big});  // folders have no size of their own
  // The bound is inclusive, so one byte more than the file's 3,000 finds nothing.
  EXPECT_EQ(find(spotlight::at_least(d(), 3001)), Paths{});
  EXPECT_EQ(find(spotlight::changed_within(downloads, 3600)), Paths{recent});
  // Results go by name and not by age: new.zip before old.zip.
  EXPECT_EQ(find(spotlight::changed_within(downloads, 3 * 86400)), (Paths{recent, old}));
}

TEST_F(SpotlightStandIn, ScreenshotsAreTheMarkedFilesAnywhereUnderHome) {
  const auto shot = file("Desktop/Screenshot 2025-01-01 at 10.00.00.png");
  const auto elsewhere = file("Pictures/Shots/capture.png");
  file("Desktop/photo.png");
  // The mark alone decides: capture.png has it and is found in another folder, photo.png lacks it.
  // Linux lets ordinary users set attributes of their own only under the "user." prefix, and some
  // file systems refuse even those, so the test is then skipped.
  for (const auto& p : {shot, elsewhere}) {
    if (::setxattr(p.c_str(), "user.com.apple.metadata:kMDItemIsScreenCapture", "1", 1, 0) != 0)
      GTEST_SKIP() << "this file system keeps no user attributes";
  }
  // This query carries no -onlyin folder, so it is the HOME set by the fixture that keeps the
  // search inside the test's files.
  EXPECT_EQ(find(spotlight::screenshots_within(3600)), (Paths{shot, elsewhere}));
}

TEST_F(SpotlightStandIn, AQueryItDoesNotKnowFailsLikeABadSpotlightQuery) {
  // An unknown attribute, a size that is no number, and no arguments at all. The run itself
  // succeeds in each case; the failure shows in the program's own result, with nothing printed
  // that could pass for a path.
  for (const Paths& args : {Paths{"kMDItemKind == 'PDF'"}, Paths{"-onlyin", d(), "kMDItemFSSize >= lots"}, Paths{}}) {
    auto ran = actions::run(actions::programs::mdfind(), args, 4s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_FALSE(ran.value().ok);
    EXPECT_EQ(ran.value().out, "");
  }
}

TEST_F(SpotlightStandIn, LinksAreListedByTheirOwnNamesAndNeverFollowed) {
  const auto inside = file("Real/report-inside.txt");
  const auto big = file("Movies/big.mov", 3000);
  // Targets are relative to the folder of the link, so report-loop points at Docs itself, and a
  // walk that followed it would come round to itself. Following report-folder-link would list
  // report-inside.txt twice. big-link.mov does not match the name; it is there for the size query.
  const std::vector<std::pair<std::string, std::string>> links = {{"report-folder-link", "Real"},
                                                                  {"Docs/report-file-link", "../Movies/big.mov"},
                                                                  {"Docs/report-loop", "."},
                                                                  {"Docs/report-dangling", "nowhere"},
                                                                  {"Docs/big-link.mov", "../Movies/big.mov"}};
  for (const auto& [link, target] : links) {
    fs::create_directories((dir_ / link).parent_path());
    fs::create_symlink(target, dir_ / link);
  }
  Paths named = {inside, (dir_ / "report-folder-link").string()};
  for (const char* link : {"Docs/report-file-link", "Docs/report-loop", "Docs/report-dangling"})
    named.push_back((dir_ / link).string());
  // The search prints in byte order of the whole path, so a list put together by hand has to be
  // sorted before the two are compared.
  std::sort(named.begin(), named.end());

  EXPECT_EQ(find(spotlight::named(d(), "report")), named);
  EXPECT_EQ(find(spotlight::at_least(d(), 3000)), Paths{big});  // a link has no size of its own
}

TEST_F(SpotlightStandIn, NamesMatchIgnoringTheCaseOfAsciiLettersOnly) {
  const auto upper = file("Notes/RÉSUMÉ Draft.TXT");
  const auto lower = file("Notes/résumé draft.txt");
  folder("Notes/.Résumé/inside");  // hidden, and so is everything in it
  file("Notes/.Résumé/inside/résumé.txt");
  // É and é are different bytes outside ASCII and are not folded, so "sumé d" finds only the
  // lower-case file, while "DRAFT.txt" is all ASCII and finds both.
  const std::vector<std::pair<std::string, Paths>> cases = {
      {"draft", {upper, lower}}, {"DRAFT.txt", {upper, lower}},          {"RÉSUMÉ", {upper}},       {"résumé", {lower}},
      {"sumé d", {lower}},       {"Notes", {(dir_ / "Notes").string()}}, {"résumé draft.txt!", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(find(spotlight::named(d(), query)), want) << query;
  // An empty name matches every entry that is not hidden; a folder given with
  // a slash at its end is named the same way.
  Paths every = {(dir_ / "Notes").string(), upper, lower};
  std::sort(every.begin(), every.end());
  EXPECT_EQ(find(spotlight::named(d(), "")), every);
  EXPECT_EQ(find(spotlight::named(d() + "/", "")), every);
  // Blanks round a free query do not count, and the slash after the folder is not doubled in the
  // results.
  EXPECT_EQ(find(spotlight::matching(d() + "/Notes/", " DRAFT\t").value()), (Paths{upper, lower}));
}

TEST_F(SpotlightStandIn, ATreeDeeperThanTheFilesItMayOpenIsWalkedWhole) {
  // The search runs with room for 32 open files; the tree is 64 folders deep,
  // with a match at its bottom and one in a folder listed after it.
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "needs prlimit (util-linux)";
  std::string deep = "a";
  // The string starts with one folder, so 63 more make 64. A walk that kept a descriptor open for
  // every level would run out at about half the depth.
  for (int i = 1; i < 64; ++i) deep += "/a";
  const auto bottom = file(deep + "/report-bottom.txt");
  const auto after = file("b/report-after.txt");
  const auto top = file("report-top.txt");

  // velk-mdfind itself (the copy beside this test program), as prlimit runs it.
  std::vector<std::string> args = {"--nofile=32", (*platform::own_files_folder() / "velk-mdfind").string()};
  // prlimit hands everything after the program's path to that program, so the query has to come
  // last.
  for (auto& a : spotlight::named(d(), "report")) args.push_back(a);
  auto ran = actions::run(prlimit, args, 4s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ran.value().ok) << ran.value().err;
  EXPECT_EQ(spotlight::paths(ran.value().out), (Paths{bottom, after, top}));
}

namespace {

// A tree whose paths grow past the longest the system takes in one call
// (4,096 bytes), made through descriptors: 48 folders of 100-byte names,
// about 4,900 bytes, a match of "report" at every other level, and at two
// deep levels a folder beside the way down that holds one more.
class DeepTree : public SpotlightStandIn {
 protected:
  // The path serves only for comparing with what is printed. The file itself is reached through
  // dir and name, since the whole path may be too long to open. The descriptor is borrowed: dirs
  // owns it and TearDown closes it.
  struct Made {
    std::string path;
    int dir;  // the open folder it is in
    std::string name;
  };

  // Goes down one level at a time, with each folder made and opened relative to the one above, so
  // no call ever sees the long path. Every descriptor stays in dirs for later use.
  void SetUp() override {
    int at = ::open(d().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    dirs.push_back(at);
    std::string path = d();
    for (int level = 1; level <= 48; ++level) {
      // 97 equal letters and three digits (101 to 148) make 100 bytes, 101 with the slash, so 48
      // levels add 4,848. A run of one letter can't contain "report", so the folders never match.
      const std::string name = std::string(97, char('a' + level % 26)) + std::to_string(100 + level);
      ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0) << level;
      // The side folder is made in the parent, before the descent. Its parent lies 29 * 101 =
      // 2,929 bytes below the root at level 30 and 44 * 101 = 4,444 at level 45, the second beyond
      // the limit. The capital in "Report-side-" also needs the match in any case.
      if (level == 30 || level == 45) {
        ASSERT_EQ(::mkdirat(at, "side", 0700), 0);
        const int side = ::openat(at, "side", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(side, 0);
        dirs.push_back(side);
        make_file(side, path + "/side", "Report-side-" + std::to_string(level) + ".txt");
      }
      at = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(at, 0) << level;
      dirs.push_back(at);
      path += "/" + name;
      // The last level, 48, is even, so the last file made is in the deepest folder. The tests
      // rely on this when they take files.back().
      if (level % 2 == 0) make_file(at, path, "report-" + std::to_string(level) + ".txt");
    }
    ASSERT_GT(path.size(), 4096u);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so a tree made halfway has
    // its descriptors closed too.
    for (const int fd : dirs) ::close(fd);
  }

  void make_file(int dir, const std::string& folder, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    // Three bytes in every file, so that the one grown by five later is the only one to reach
    // eight.
    ASSERT_EQ(::write(fd, "xyz", 3), 3);
    ::close(fd);
    files.push_back({folder + "/" + name, dir, name});
  }
  Paths paths() const {
    Paths all;
    for (const auto& f : files) all.push_back(f.path);
    std::sort(all.begin(), all.end());
    return all;
  }

  std::vector<int> dirs;
  std::vector<Made> files;  // the deepest last
};

}  // namespace

TEST_F(DeepTree, EveryMatchIsFoundAsFindListsThem) {
  // find is a second opinion on the tree: if it disagrees with paths(), the fixture is wrong and
  // the test stops before judging the search. Its output is sorted because it lists in directory
  // order.
  auto listed = actions::run("/usr/bin/find", {d(), "-iname", "*report*"}, 20s);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_TRUE(listed.value().ok) << listed.value().err;
  Paths by_find = spotlight::paths(listed.value().out);
  std::sort(by_find.begin(), by_find.end());
  ASSERT_EQ(by_find, paths());
  EXPECT_EQ(find(spotlight::named(d(), "report")), paths());

  // The deepest file, grown past the others, is the one large enough.
  const Made& deepest = files.back();
  // Opened by folder descriptor and name, since the whole path is longer than a call accepts.
  const int grown = ::openat(deepest.dir, deepest.name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(grown, 0);
  ASSERT_EQ(::write(grown, "12345", 5), 5);
  ::close(grown);
  EXPECT_EQ(find(spotlight::at_least(d(), 8)), Paths{deepest.path});
}

TEST_F(DeepTree, TheDeepestScreenshotIsFound) {
  const Made& deepest = files.back();
  const int shot = ::openat(deepest.dir, deepest.name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shot, 0);
  // setxattr() would need the path, which is too long, so the mark is set through the open file.
  const bool kept = ::fsetxattr(shot, "user.com.apple.metadata:kMDItemIsScreenCapture", "1", 1, 0) == 0;
  ::close(shot);
  if (!kept) GTEST_SKIP() << "this file system keeps no user attributes";
  EXPECT_EQ(find(spotlight::screenshots_within(3600)), Paths{deepest.path});
}
