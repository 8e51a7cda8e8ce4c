/*
 * Exercises the tidy calls on the desktop and downloads folders: listing loose files, moving them
 * into subfolders and putting them back. A move answers with records of name, into and now, and
 * the put-back takes those records unchanged, so most tests feed one into the other. Entries that
 * cannot be handled are skipped and missing from the answer, while an unknown folder word or a
 * malformed record refuses the call. The last tests use the seam's hook to change the disk just
 * before a file is moved.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "files/stand_in/seam.h"
#include "files_scene.h"

namespace {

namespace fs = std::filesystem;
using files_support::read_file;
using files_support::write_file;
using testing_support::repeat;

class Tidy : public files_scene::Scene {
 protected:
  tk::Json moves(const std::vector<std::pair<std::string, std::string>>& list) {
    tk::Json out = tk::Json::array();
    for (const auto& [name, into] : list) out.push_back({{"name", name}, {"into", into}});
    return out;
  }
  tk::Json move(const std::vector<std::pair<std::string, std::string>>& list) {
    return answer("files_tidy_move", {{"folder", "desktop"}, {"moves", moves(list)}});
  }
  // Takes the answer of move as it is and gives the number of files put back.
  tk::Json back(tk::Json moved) { return answer("files_tidy_back", {{"folder", "desktop"}, {"moved", moved}}); }
};

// Left out are the dot file, the folder, the app package, which is a folder too, and the link,
// although it leads to a regular file.
TEST_F(Tidy, ListsOnlyTheLooseFilesSortedByName) {
  write_file(desktop() / ".DS_Store", "x");
  fs::create_directory(desktop() / "Photos");
  fs::create_directories(desktop() / "Tool.app" / "Contents");
  write_file(home->path() / "real.pdf", "%PDF");
  fs::create_symlink(home->path() / "real.pdf", desktop() / "link.pdf");
  write_file(desktop() / "Shot.png", "png");
  files_scene::mark_screenshot(desktop() / "Shot.png");
  write_file(desktop() / "Budget.XLSX", "12345");
  // The 123 milliseconds must survive, so the time may not be rounded to seconds. The extension is
  // expected in lower case although the name has it in capitals.
  files_support::set_mtime(desktop() / "Budget.XLSX",
                           std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  const auto list = answer("files_tidy_list", {{"folder", "desktop"}});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0].dump(),
            R"({"name":"Budget.XLSX","ext":"xlsx","size":5,"modified":1700000000123,"screenshot":false})");
  EXPECT_EQ(list[1]["name"], "Shot.png");
  EXPECT_EQ(list[1]["ext"], "png");
  EXPECT_EQ(list[1]["screenshot"], true);
}

TEST_F(Tidy, ExtensionsTimesAndEmptyMarks) {
  write_file(desktop() / "README", "");
  write_file(desktop() / "archive.tar.gz", "");
  write_file(desktop() / "empty-mark.png", "");
  // The mark is there but empty, which does not make the file a screenshot.
  files_scene::mark_screenshot(desktop() / "empty-mark.png", "");
  write_file(desktop() / "old.txt", "");
  // Five seconds before 1970. The listing gives 0 rather than a negative time.
  files_support::set_mtime(desktop() / "old.txt", std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  // A name with a colon is not listed, so five files give four entries.
  write_file(desktop() / "a:b", "");
  const auto list = answer("files_tidy_list", {{"folder", "desktop"}});
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // README comes before archive.tar.gz because capitals sort before small letters. Of the latter
  // only gz, the part after the last dot, is the extension.
  EXPECT_EQ(list[0]["name"], "README");
  EXPECT_EQ(list[0]["ext"], "");
  EXPECT_EQ(list[1]["ext"], "gz");
  EXPECT_EQ(list[2]["screenshot"], false);
  EXPECT_EQ(list[3]["modified"], 0);
}

TEST_F(Tidy, AtMostTwoThousandEntriesAreWalked) {
  for (int i = 0; i < 2500; ++i) write_file(desktop() / ("f" + std::to_string(i)), "");
  EXPECT_EQ(answer("files_tidy_list", {{"folder", "downloads"}}).size(), 0u);
  // Which 2000 files are found depends on the order in which the directory is read, so only their
  // number is checked.
  EXPECT_EQ(answer("files_tidy_list", {{"folder", "desktop"}}).size(), 2000u);
}

TEST_F(Tidy, FolderWordsAreExact) {
  // The match takes case into account, and a word is never used as a path. The snippets call
  // refuses the same words with a message of its own.
  for (const char* word : {"Desktop", "../x", ""}) {
    EXPECT_EQ(refusal("files_tidy_list", {{"folder", word}}), std::string("unknown folder ") + word);
    EXPECT_EQ(refusal("files_tidy_move", {{"folder", word}, {"moves", tk::Json::array()}}),
              std::string("unknown folder ") + word);
    EXPECT_EQ(refusal("files_tidy_back", {{"folder", word}, {"moved", tk::Json::array()}}),
              std::string("unknown folder ") + word);
    EXPECT_EQ(refusal("files_tidy_snippets", {{"folder", word}, {"names", tk::Json::array()}}),
              "Which folder: desktop or downloads?");
  }
  // Without a HOME even a known word leads nowhere and gets the same message.
  testing_support::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(refusal("files_tidy_list", {{"folder", "desktop"}}), "unknown folder desktop");
}

// A HOME that is no absolute path names no folder, even where it leads to one
// from here.
TEST_F(Tidy, ARelativeHomeNamesNoFolder) {
  write_file(desktop() / "a.pdf", "a");
  // This path does lead to the scene's home from the working directory, so simply following it
  // would list and move a.pdf. The refusal therefore has to come from its being relative.
  const std::string relative = fs::relative(home->path(), fs::current_path()).string();
  for (const std::string& value : {relative, std::string("."), std::string()}) {
    testing_support::ScopedHome refused(value);
    EXPECT_EQ(refusal("files_tidy_list", {{"folder", "desktop"}}), "unknown folder desktop") << value;
    EXPECT_EQ(refusal("files_tidy_move", {{"folder", "desktop"}, {"moves", moves({{"a.pdf", "Docs"}})}}),
              "unknown folder desktop")
        << value;
  }
  EXPECT_EQ(read_file(desktop() / "a.pdf"), "a");
}

TEST_F(Tidy, AFolderThatCannotBeReadGivesTheSystemsError) {
  fs::remove(downloads());
  const std::string why = refusal("files_tidy_list", {{"folder", "downloads"}});
  // The wording is the system's, so only its presence is checked. A move in the same missing
  // folder is no error: it just moves nothing.
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(answer("files_tidy_move", {{"folder", "downloads"}, {"moves", moves({{"a", "b"}})}}), tk::Json::array());
}

TEST_F(Tidy, MovesIntoFoldersWithoutReplacing) {
  write_file(desktop() / "a.pdf", "new a");
  write_file(desktop() / "b.pdf", "b");
  write_file(desktop() / "notes.txt", "notes");
  fs::create_directory(desktop() / "Old");
  write_file(desktop() / "Old" / "b.pdf", "old b");
  fs::create_directory(home->path() / "elsewhere");
  fs::create_symlink(home->path() / "elsewhere", desktop() / "Linked");
  // Only the first two can succeed. The others name a folder moved into itself, a file as its own
  // target, a file as the target folder, a missing file, a linked folder, names that are no single
  // entry, a name one byte over the usual limit of 255, and a target above the desktop. The third
  // needs the first to have created PDFs.
  const auto done = move({{"a.pdf", "PDFs"},
                          {"b.pdf", "Old"},
                          {"PDFs", "PDFs"},
                          {"notes.txt", "notes.txt"},
                          {"b.pdf", "notes.txt"},
                          {"gone.pdf", "PDFs"},
                          {"notes.txt", "Linked"},
                          {"..", "PDFs"},
                          {"a/b", "PDFs"},
                          {repeat("n", 256), "PDFs"},
                          {"notes.txt", ".."}});
  // The second record shows why now is needed: b.pdf was taken in Old, so the file can only be
  // found again as "b 2.pdf".
  EXPECT_EQ(done.dump(),
            R"([{"name":"a.pdf","into":"PDFs","now":"a.pdf"},{"name":"b.pdf","into":"Old","now":"b 2.pdf"}])");
  EXPECT_EQ(read_file(desktop() / "PDFs" / "a.pdf"), "new a");
  EXPECT_EQ(read_file(desktop() / "Old" / "b.pdf"), "old b");
  EXPECT_EQ(read_file(desktop() / "Old" / "b 2.pdf"), "b");
  EXPECT_EQ(read_file(desktop() / "notes.txt"), "notes");
  // Nothing may pass through the link into a folder outside the desktop.
  EXPECT_TRUE(fs::is_empty(home->path() / "elsewhere"));
}

TEST_F(Tidy, OnlyTheFirstThousandMoves) {
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 1001; ++i) {
    write_file(desktop() / ("f" + std::to_string(i)), "");
    list.push_back({"f" + std::to_string(i), "All"});
  }
  // Moves f0 to f999; f1000 is the one past the limit and stays.
  EXPECT_EQ(move(list).size(), 1000u);
  EXPECT_TRUE(fs::exists(desktop() / "f1000"));
}

TEST_F(Tidy, RecordsMayComeAsArraysOfTheRightLength) {
  write_file(desktop() / "a.pdf", "a");
  using tk::Json;
  // The values stand for the fields in order: name and into for a move, with now as the third for
  // a put-back. One too many or too few refuses the call.
  const auto list = [](std::vector<std::string> values) {
    Json record = Json::array();
    for (auto& v : values) record.push_back(v);
    return Json::array({record});
  };
  EXPECT_EQ(answer("files_tidy_move", {{"folder", "desktop"}, {"moves", list({"a.pdf", "PDFs"})}}).size(), 1u);
  // Undoes the move of the line before, so the file is on the desktop again for the final check.
  EXPECT_EQ(answer("files_tidy_back", {{"folder", "desktop"}, {"moved", list({"a.pdf", "PDFs", "a.pdf"})}}), 1);
  EXPECT_FALSE(call("files_tidy_move", {{"folder", "desktop"}, {"moves", list({"a.pdf", "PDFs", "x"})}}).ok());
  EXPECT_FALSE(call("files_tidy_back", {{"folder", "desktop"}, {"moved", list({"a.pdf", "PDFs"})}}).ok());
  const std::string wrong = refusal("files_tidy_back", {{"folder", "desktop"}, {"moved", Json::array({1})}});
  EXPECT_NE(wrong.find("struct Moved"), std::string::npos) << wrong;
  EXPECT_EQ(read_file(desktop() / "a.pdf"), "a");
}

TEST_F(Tidy, PutsBackUnderFreeNamesAndRemovesEmptyFolders) {
  write_file(desktop() / "a.pdf", "old a");
  write_file(desktop() / "c.txt", "c");
  fs::create_directory(desktop() / "WasEmpty");
  const auto done = move({{"a.pdf", "PDFs"}, {"c.txt", "Texts"}});
  ASSERT_EQ(done.size(), 2u);
  write_file(desktop() / "a.pdf", "new a");                                  // arrived since
  fs::rename(desktop() / "Texts" / "c.txt", desktop() / "Texts" / "d.txt");  // renamed since
  tk::Json records = done;
  // An invented record: no file x exists, but its folder is named and empty, so it is removed all
  // the same.
  records.push_back({{"name", "x"}, {"into", "WasEmpty"}, {"now", "x"}});
  // Only a.pdf counts. Its old name is in use again, so it returns as "a 2.pdf". c.txt is no
  // longer under its recorded name, and the renamed file keeps Texts from being removed.
  EXPECT_EQ(back(records), 1);
  EXPECT_EQ(read_file(desktop() / "a.pdf"), "new a");
  EXPECT_EQ(read_file(desktop() / "a 2.pdf"), "old a");
  EXPECT_FALSE(fs::exists(desktop() / "PDFs"));
  EXPECT_FALSE(fs::exists(desktop() / "WasEmpty"));
  EXPECT_EQ(read_file(desktop() / "Texts" / "d.txt"), "c");
}

// Only folders named in the records are candidates for removal, so no records means no folder
// goes.
TEST_F(Tidy, AnEmptyPutBackRemovesNothing) {
  fs::create_directory(desktop() / "Empty");
  EXPECT_EQ(back(tk::Json::array()), 0);
  EXPECT_TRUE(fs::exists(desktop() / "Empty"));
}

TEST_F(Tidy, FoldersOfRecordsPastTheThousandAreRemovedToo) {
  tk::Json records = tk::Json::array();
  for (int i = 0; i < 1000; ++i) records.push_back({{"name", "x"}, {"into", "Same"}, {"now", "x"}});
  // This is record 1001, past the number of files handled, yet its empty folder must still go. The
  // link is named as well but stays, though it leads to an empty folder.
  records.push_back({{"name", "x"}, {"into", "Late"}, {"now", "x"}});
  fs::create_directory(desktop() / "Late");
  fs::create_directory(desktop() / "Linked-target");
  fs::create_symlink(desktop() / "Linked-target", desktop() / "Link");
  records.push_back({{"name", "x"}, {"into", "Link"}, {"now", "x"}});
  EXPECT_EQ(back(records), 0);
  EXPECT_FALSE(fs::exists(desktop() / "Late"));
  EXPECT_TRUE(fs::is_symlink(desktop() / "Link"));
}

TEST_F(Tidy, AFilePutAtTheFreeNameSurvivesAMoveAndAPutBack) {
  write_file(desktop() / "a.pdf", "mine");
  // Installs a hook that creates a file under the chosen name in the folder it is given: PDFs
  // during the move, the desktop during the put-back.
  const auto squat = [&](const std::string& text) {
    files::seam::stand_in::set_hook([text, done = false](int folder, const std::string& name) mutable {
      // The flag lives in the lambda, so each squat starts afresh and only its first call takes a
      // name. The retry then finds "a 2.pdf" free.
      if (std::exchange(done, true)) return;
      const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    });
  };
  squat("theirs in PDFs");
  const auto done = move({{"a.pdf", "PDFs"}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["now"], "a 2.pdf");
  EXPECT_EQ(read_file(desktop() / "PDFs" / "a.pdf"), "theirs in PDFs");
  squat("theirs on the desktop");
  // The file is stored as "a 2.pdf" but goes back under its recorded name a.pdf. That is taken at
  // the last moment, so it becomes "a 2.pdf" on the desktop.
  EXPECT_EQ(back(done), 1);
  EXPECT_EQ(read_file(desktop() / "a.pdf"), "theirs on the desktop");
  EXPECT_EQ(read_file(desktop() / "a 2.pdf"), "mine");
}

TEST_F(Tidy, AFolderSwappedForALinkReceivesNothing) {
  write_file(desktop() / "a.pdf", "mine");
  fs::create_directory(desktop() / "PDFs");
  fs::create_directory(home->path() / "elsewhere");
  // By the time the hook runs, the target folder is already open. Renaming it and putting a link
  // in its place therefore changes what the path leads to, but not where the file goes.
  files::seam::stand_in::set_hook([&](int, const std::string&) {
    fs::rename(desktop() / "PDFs", desktop() / "PDFs-was");
    fs::create_symlink(home->path() / "elsewhere", desktop() / "PDFs");
  });
  const auto done = move({{"a.pdf", "PDFs"}});
  EXPECT_TRUE(fs::is_empty(home->path() / "elsewhere"));
  // The folder that was opened is the one that got the file.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(read_file(desktop() / "PDFs-was" / "a.pdf"), "mine");
}

}  // namespace
