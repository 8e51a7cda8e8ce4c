/*
 * Checks the commands that search for files, list big ones and read the disk's space. Tests with a
 * recorder or a runner of their own supply the lines mdfind would print and create the files those
 * lines name in a temporary home, since paths that don't exist are dropped from the answer.
 * FilesEndToEnd sets real_programs instead and searches that home with a program that runs. Times
 * and sizes are set by hand where the order of an answer depends on them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "actions/actions.h"
#include "actions_support.h"

using actions_support::ActionsScene;
using testing_support::repeat;
namespace fs = std::filesystem;

namespace {

// Its Mac path: the runner starts velk-mdfind for it.
const std::string kMdfind = "/usr/bin/mdfind";

// Sets access and modification time alike, in whole seconds; a negative value lies before 1970.
// ASSERT_EQ needs a function that returns void, and its failure leaves only this helper, not the
// calling test.
void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keeps the order of the list, so comparing the result checks the ranking too. An entry without a
// name throws.
std::vector<std::string> names_of(const tk::Json& list) {
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.at("name"));
  return names;
}

}  // namespace

TEST(FoundFiles, WorthShowingAndDescribing) {
  const fs::path home = "/Users/ann";
  // Library is kept out only directly below home and only in this spelling: Documents/Library and
  // library both pass. The dots in a..b do no harm because they are not at the front.
  for (const char* p : {"/Users/ann/Documents/Library/x.txt", "/Users/ann/library/x.txt", "/Users/ann", "/Users/ann/",
                        "/Users/ann/Foo.APP", "/Users/ann/a..b"})
    EXPECT_TRUE(actions::worth_showing(p, home)) << p;
  // Home is matched by whole path components, so /Users/anna/x is not below /Users/ann. Names that
  // begin with a dot, package and cache folders and the insides of bundles are refused, as are
  // empty and relative paths.
  for (const char* p :
       {"/Users/ann/Library/x", "/Users/ann/.config/x", "/Users/ann/Code/app/node_modules/x.js",
        "/Users/ann/Code/__pycache__/x.pyc", "/Users/ann/Applications/Tool.app",
        "/Users/ann/Applications/Tool.app/Contents/x", "/Users/ann/P/Photos Library.photoslibrary/x.jpg",
        "/Users/ann/.DS_Store", "/Users/anna/x", "/etc/passwd", "", "relative/x"})
    EXPECT_FALSE(actions::worth_showing(p, home)) << p;
  EXPECT_TRUE(actions::worth_showing("/Users/ann/x", "/Users/ann/"));

  // One \r at the end of a line is dropped, also on a last line without a newline, and the empty
  // line in between is kept.
  EXPECT_EQ(actions::spotlight_lines("/a\r\n/b\n\n/c\r"), (std::vector<std::string_view>{"/a", "/b", "", "/c"}));
}

class FindFiles : public ActionsScene {
 protected:
  std::string home_arg() const { return home.string(); }
};

TEST_F(FindFiles, ChecksTheQueryAndTheLimit) {
  // Nothing may be searched for a blank query, one with a control character inside, or one of 201
  // characters.
  for (const std::string& bad : std::vector<std::string>{"", "   ", "a\tb", "a\nb", "a\u0085b", repeat("\u00E9", 201)})
    EXPECT_EQ(outcome("mac_find_files", {{"query", bad}}), "error: Say what to look for in a few words.") << bad;
  EXPECT_TRUE(rec.calls().empty());
  rec.answer(kMdfind, ran(""));
  // 200 characters of four bytes each still pass, so the limit doesn't count bytes. The newline at
  // the end is trimmed before control characters are looked for. One query starts two searches,
  // each with its own 4 s.
  EXPECT_EQ(outcome("mac_find_files", {{"query", repeat("\U0001F600", 200) + "\n"}}), "[]");
  const auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.limit, std::chrono::milliseconds(4000));
}

TEST_F(FindFiles, NameMatchesFirstEachNewestFirst) {
  const auto a = make_file("Documents/a.txt"), b = make_file("Documents/b.txt"), c = make_file("c.txt");
  const auto old = make_file("old.txt");
  // c is newer than a, so sorting by time alone would put it second. It must come last, because
  // only the wider search finds it.
  set_mtime(a, 1000), set_mtime(b, 3000), set_mtime(c, 2000), set_mtime(old, -10);
  const std::string h = home.string();
  actions::Recorder r;
  actions::ScopedRunner guard(r);
  // The name search first in the recorder's order is not promised: answer by
  // the arguments instead.
  actions::ScopedRunner by_args([&](const std::string&, const std::vector<std::string>& args,
                                    std::chrono::milliseconds) -> velk::Result<actions::Ran> {
    // Four arguments are -onlyin, home, -name and the query, which marks the name search. Its run
    // counts as failed, and the lines it printed are used all the same; gone.txt falls out because
    // it doesn't exist.
    if (args.size() == 4)
      return actions::Ran{old.string() + "\n" + a.string() + "\r\n" + h + "/gone.txt\n" + b.string(), "", false};
    // a is found by both searches and must be listed once, among the name matches. Library/x falls
    // out by its path.
    return actions::Ran{c.string() + "\n" + a.string() + "\n" + h + "/Library/x\n", "", true};
  });
  const auto found = call("mac_find_files", {{"query", " report "}}).value().json;
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"b.txt", "a.txt", "old.txt", "c.txt"}));
  // Times are answered in milliseconds: 3000 s become 3000000.
  EXPECT_EQ(found[0].dump(), R"({"name":"b.txt","path":")" + b.string() +
                                 R"(","folder":"~/Documents","modified":3000000,"kind":"txt"})");
  // The time of -10 s, before 1970, is answered as 0.
  EXPECT_EQ(found[2]["modified"], 0);
  EXPECT_EQ(found[3]["folder"], "~");
  // The limit cuts after ranking, and a limit of 0 is raised to 1.
  const auto two = call("mac_find_files", {{"query", "x"}, {"limit", 2}}).value().json;
  EXPECT_EQ(names_of(two), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(call("mac_find_files", {{"query", "x"}, {"limit", 0}}).value().json.size(), 1u);
}

TEST_F(FindFiles, FailuresCapsAndOptions) {
  // Both searches fail.
  rec.answer(kMdfind, velk::Err{"could not start /usr/bin/mdfind: nope"});
  EXPECT_EQ(outcome("mac_find_files", {{"query", "x"}}), "error: Spotlight did not answer.");

  // A leading "-": only the name search runs.
  actions::Recorder r;
  actions::ScopedRunner guard(r);
  const auto f = make_file("-live.txt");
  r.answer(kMdfind, ran(f.string() + "\n"));
  EXPECT_EQ(names_of(call("mac_find_files", {{"query", "-live"}}).value().json), std::vector<std::string>{"-live.txt"});
  // The whole list of calls is compared, so a second search would fail the test here.
  EXPECT_EQ(r.calls(), (std::vector<actions::Call>{
                           {kMdfind, {"-onlyin", home.string(), "-name", "-live"}, std::chrono::milliseconds(4000)}}));
  // With one search run, its failure is enough for the error; there is no second result to fall
  // back on.
  actions::Recorder failing;
  actions::ScopedRunner guard2(failing);
  failing.answer(kMdfind, velk::Err{"late"});
  EXPECT_EQ(outcome("mac_find_files", {{"query", "-live"}}), "error: Spotlight did not answer.");

  // 200 accepted lines per search; the files past them are never read.
  actions::Recorder many;
  actions::ScopedRunner guard3(many);
  std::string out;
  for (int i = 0; i < 205; ++i) out += make_file("m/" + std::to_string(i) + ".txt").string() + "\n";
  many.answer(kMdfind, ran(home.string() + "/.hidden\n" + out));
  const auto found = call("mac_find_files", {{"query", "m"}, {"limit", 50}}).value().json;
  // 50 were asked for and 205 files exist, so the answer is held at 20 whatever larger limit is
  // given.
  EXPECT_EQ(found.size(), 20u);

  ::unsetenv("HOME");
  EXPECT_EQ(outcome("mac_find_files", {{"query", "m"}}), "error: this Mac has no home folder set");
}

class FilesEndToEnd : public ActionsScene {
 protected:
  // Set in the constructor because gtest calls SetUp after it, so the value is in place by then.
  FilesEndToEnd() { real_programs = true; }
};

TEST_F(FilesEndToEnd, FindsAndSizesInATemporaryHome) {
  const auto report = make_file("Documents/Report.PDF");
  make_file("Documents/report-notes.");
  make_file("Library/report.txt");
  make_file("Code/node_modules/report.js");
  fs::create_directories(home / "Reports");
  set_mtime(report, 5000);
  const auto found = call("mac_find_files", {{"query", "report"}}).value().json;
  std::vector<std::string> names = names_of(found);
  // Only the PDF has a fixed time, so the answer's own order is not certain. Sorted by bytes,
  // capitals come before small letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Report.PDF", "Reports", "report-notes."}));
  for (const auto& f : found) {
    // The kind is the extension in small letters, "folder" for a folder, and empty for a name that
    // ends in its dot.
    const std::string kind = f["name"] == "Report.PDF" ? "pdf" : f["name"] == "Reports" ? "folder" : "";
    EXPECT_EQ(f["kind"], kind) << f.dump();
  }

  // Sparse files of more than 200 MiB.
  const auto big = [&](const std::string& rel, off_t size) {
    const auto p = make_file(rel, "");
    fs::resize_file(p, static_cast<uintmax_t>(size));
    return p;
  };
  // A file's length counts, not the space it takes on disk. 300'000'000 bytes are over 200 MiB,
  // 209'715'200, and 1'000 are not; Library and .hidden are left out at any size.
  big("Downloads/Installer.DMG", 1'000'000'000);
  big("Movies/a.mov", 300'000'000);
  big("Movies/b.mov", 300'000'000);
  big("Library/huge.bin", 900'000'000);
  big(".hidden/huge.bin", 900'000'000);
  big("small.bin", 1'000);
  const auto files = call("mac_big_files").value().json;
  ASSERT_EQ(files.size(), 3u) << files.dump();
  EXPECT_EQ(files[0]["name"], "Installer.DMG");
  EXPECT_EQ(files[0]["kind"], "dmg");
  EXPECT_EQ(files[0]["folder"], "~/Downloads");
  EXPECT_EQ(files[0]["bytes"], 1'000'000'000);
  // The two films tie, so their sizes are compared and not their names.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i]["bytes"], 300'000'000);
  EXPECT_EQ(call("mac_big_files", {{"limit", 0}}).value().json.size(), 1u);
  // A null limit means the default, which has room for all three.
  EXPECT_EQ(call("mac_big_files", {{"limit", nullptr}}).value().json.size(), 3u);

  const auto space = call("mac_disk_space").value().json;
  EXPECT_GE(space["total"].get<uint64_t>(), 1u);
  EXPECT_TRUE(space["free"].is_number_unsigned());
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("velkos-")) << e.path();
}

TEST_F(FilesEndToEnd, DiskSpaceIsNullWhenHomeCannotBeRead) {
  ::setenv("HOME", (home / "missing").c_str(), 1);
  // HOME changes between calls within one test, so it has to be read anew each time.
  // mac_disk_space answers null without a usable home, while mac_big_files makes an error of a
  // missing one.
  EXPECT_EQ(outcome("mac_disk_space"), "null");
  ::unsetenv("HOME");
  EXPECT_EQ(outcome("mac_disk_space"), "null");
  EXPECT_EQ(outcome("mac_big_files"), "error: this Mac has no home folder set");
  ::setenv("HOME", "\xFF", 1);
  EXPECT_EQ(outcome("mac_disk_space"), "null");
  // A HOME that is no absolute path counts as none, even where it leads to a
  // folder from here.
  for (const std::string& relative :
       {std::string("."), fs::relative(home, fs::current_path()).string(), std::string()}) {
    ::setenv("HOME", relative.c_str(), 1);
    EXPECT_EQ(outcome("mac_disk_space"), "null") << relative;
  }
  ::setenv("HOME", home.c_str(), 1);
  // Shows that the nulls above came from HOME and not from a command that can't answer here.
  EXPECT_NE(outcome("mac_disk_space"), "null");
}

using BigFiles = ActionsScene;

TEST_F(BigFiles, EveryLineCountsAndVanishedFilesAreNotReplaced) {
  const auto a = make_file("a.bin", "aaaa"), b = make_file("b.bin", "bb"), c = make_file("c.bin", "cc");
  fs::create_directories(home / "dir");
  fs::create_symlink(a, home / "link.bin");
  rec.answer(kMdfind, ran(b.string() + "\n" + a.string() + "\r\n" + c.string() + "\n" + b.string() + "\n" +
                          (home / "dir").string() + "\n" + home.string() + "/gone\n" + home.string() + "/link.bin"));
  // link.bin stands on the last line and still comes second, so the lines are sized and sorted
  // before the limit cuts. The link counts with the 4 bytes of its target.
  const auto files = call("mac_big_files", {{"limit", 3}}).value().json;
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.bin", "link.bin", "b.bin"}));
  EXPECT_EQ(files[1]["bytes"], 4);
  EXPECT_EQ(rec.calls(),
            (std::vector<actions::Call>{
                {kMdfind, {"-onlyin", home.string(), "kMDItemFSSize >= 209715200"}, std::chrono::milliseconds(8000)}}));
  // Repeats are kept: b twice.
  const auto all = call("mac_big_files", {{"limit", 100}}).value().json;
  // Equal sizes keep the order of their lines, here b, c, b with 2 bytes each. The folder and the
  // path that doesn't exist are dropped.
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"a.bin", "link.bin", "b.bin", "c.bin", "b.bin"}));
  actions::Recorder late;
  actions::ScopedRunner guard(late);
  late.answer(kMdfind, velk::Err{"/usr/bin/mdfind did not finish within 8s"});
  EXPECT_EQ(outcome("mac_big_files"), "error: /usr/bin/mdfind did not finish within 8s");
}
