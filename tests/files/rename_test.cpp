/*
 * Sends lists of path and name pairs to finder_rename and compares both the answer and the files
 * on the desktop. The answer holds a from and to record for each file that was renamed; a request
 * that cannot be carried out is left out of it without stopping the others. A list of the wrong
 * shape is refused as a whole. One test uses the seam's hook to create a rival file between the
 * choice of a name and the rename.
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

class Rename : public files_scene::Scene {
 protected:
  // Builds the request records in the order given. Tests read the answer by index, so they depend
  // on that order being kept.
  tk::Json rename(const std::vector<std::pair<std::string, std::string>>& requests) {
    tk::Json list = tk::Json::array();
    for (const auto& [path, name] : requests) list.push_back({{"path", path}, {"name", name}});
    return answer("finder_rename", {{"renames", list}});
  }
  std::string at(const std::string& name) const { return (desktop() / name).string(); }
};

TEST_F(Rename, MakesNamesPlainAndKeepsTheExtension) {
  struct Case {
    std::string file, name;
    std::optional<std::string> now;  // nothing: not renamed
  };
  // Slashes and colons become dashes, leading dots and control characters go, and the stem is cut
  // to 120 characters before the file's own extension is added. A name with nothing left, or equal
  // to the present one, renames nothing. The control case passes length 5 to keep its NUL, and
  // splits the literal so that c is not read as part of the \x1f escape.
  const Case cases[] = {
      {"scan.pdf", "Lease agreement: signed", "Lease agreement- signed.pdf"},
      {"r.pdf", "2024/03 receipt", "2024-03 receipt.pdf"},
      {"h.txt", "...hidden", "hidden.txt"},
      {"IMG_2041.HEIC", "Beach", "Beach.HEIC"},
      {"notes", "Notes", "Notes"},
      {"odd.", "Odd", "Odd."},
      {"dots.txt", "....", std::nullopt},
      {"spaces.txt", "   ", std::nullopt},
      {"empty.txt", "", std::nullopt},
      {"same.txt", "same", std::nullopt},
      {"ctl.txt",
       std::string("a\0b\x1f"
                   "c",
                   5),
       "abc.txt"},
      {"long.txt", std::string(121, 'x'), std::string(120, 'x') + ".txt"},
  };
  for (const auto& c : cases) {
    // Each file holds its own old name, so reading it under the new name proves that it is the
    // same file.
    write_file(desktop() / c.file, c.file);
    const auto done = rename({{at(c.file), c.name}});
    if (!c.now) {
      EXPECT_EQ(done, tk::Json::array()) << c.file;
      EXPECT_EQ(read_file(desktop() / c.file), c.file);
      continue;
    }
    ASSERT_EQ(done.size(), 1u) << c.file;
    EXPECT_EQ(done[0]["from"], at(c.file));
    EXPECT_EQ(done[0]["to"], at(*c.now));
    EXPECT_EQ(read_file(desktop() / *c.now), c.file);
    // For notes and Notes this relies on a file system that tells upper and lower case apart.
    EXPECT_FALSE(fs::exists(desktop() / c.file));
  }
}

TEST_F(Rename, NeverReplacesAndSkipsWhatIsNoFile) {
  write_file(desktop() / "a.txt", "a");
  write_file(desktop() / "b.txt", "b");
  write_file(desktop() / "Taken.txt", "taken");
  fs::create_directory(desktop() / "folder");
  fs::create_symlink(desktop() / "a.txt", desktop() / "link.txt");
  // Both files want a taken name. The first gets "Taken 2.txt", which is in use by the time the
  // second is handled, so that one gets "Taken 3.txt". The folder, the link, the missing file and
  // the path without a folder are passed over.
  const auto done = rename({{at("a.txt"), "Taken"},
                            {at("b.txt"), "Taken"},
                            {at("folder"), "Other"},
                            {at("link.txt"), "Other"},
                            {at("gone.txt"), "Other"},
                            {"no-folder.txt", "Other"}});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["to"], at("Taken 2.txt"));
  EXPECT_EQ(done[1]["to"], at("Taken 3.txt"));
  EXPECT_EQ(read_file(desktop() / "Taken.txt"), "taken");
  EXPECT_EQ(read_file(desktop() / "Taken 2.txt"), "a");
  EXPECT_EQ(read_file(desktop() / "Taken 3.txt"), "b");
  EXPECT_TRUE(fs::is_directory(desktop() / "folder"));
  EXPECT_TRUE(fs::is_symlink(desktop() / "link.txt"));
}

// Requests 0 to 99 are carried out, so g99.txt exists, while f100.txt keeps its name.
TEST_F(Rename, OnlyTheFirstHundredRequests) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (int i = 0; i < 120; ++i) {
    write_file(desktop() / ("f" + std::to_string(i) + ".txt"), "x");
    requests.push_back({at("f" + std::to_string(i) + ".txt"), "g" + std::to_string(i)});
  }
  EXPECT_EQ(rename(requests).size(), 100u);
  EXPECT_TRUE(fs::exists(desktop() / "g99.txt"));
  EXPECT_TRUE(fs::exists(desktop() / "f100.txt"));
}

// An undo is an ordinary rename with the pairs turned round: the path is the "to" of the first
// answer and the name is the old stem.
TEST_F(Rename, TheUndoCallRestoresTheOldNames) {
  const std::vector<std::string> old = {"Invoice March.pdf", "IMG_1.HEIC", "notes", "report.final.txt"};
  std::vector<std::pair<std::string, std::string>> requests;
  for (size_t i = 0; i < old.size(); ++i) {
    write_file(desktop() / old[i], old[i]);
    requests.push_back({at(old[i]), "New " + std::to_string(i)});
  }
  const auto done = rename(requests);
  ASSERT_EQ(done.size(), old.size());
  std::vector<std::pair<std::string, std::string>> undo;
  for (size_t i = 0; i < old.size(); ++i) {
    std::string stem = old[i];
    // Cuts at the last dot only, so report.final.txt gives report.final and the rename puts .txt
    // back. A name without a dot stays whole.
    if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
    undo.push_back({done[i]["to"].get<std::string>(), stem});
  }
  const auto back = rename(undo);
  ASSERT_EQ(back.size(), old.size());
  for (const auto& name : old) EXPECT_EQ(read_file(desktop() / name), name);
}

TEST_F(Rename, AFilePutAtTheFreeNameBeforeTheRenameSurvives) {
  write_file(desktop() / "a.txt", "mine");
  int hits = 0;
  // The hook gets the open folder and the name about to be used. O_EXCL makes the creation fail if
  // the name exists, so the assertion also shows that it was still free at that moment.
  files::seam::stand_in::set_hook([&](int folder, const std::string& name) {
    // Only the first call takes a name; otherwise "Wanted 2.txt" would be taken as well.
    if (hits++ > 0) return;
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  });
  const auto done = rename({{at("a.txt"), "Wanted"}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["to"], at("Wanted 2.txt"));
  EXPECT_EQ(read_file(desktop() / "Wanted.txt"), "theirs");
  EXPECT_EQ(read_file(desktop() / "Wanted 2.txt"), "mine");
}

TEST_F(Rename, MalformedRequestsAreRefusedBeforeAnything) {
  write_file(desktop() / "a.txt", "a");
  // The record has a path but no name, and the message has to say which field is missing.
  const std::string missing = refusal("finder_rename", {{"renames", {{{"path", at("a.txt")}}}}});
  EXPECT_NE(missing.find("name"), std::string::npos) << missing;
  // A plain string stands where a record belongs.
  const std::string wrong = refusal("finder_rename", {{"renames", {"a.txt"}}});
  EXPECT_NE(wrong.find("struct Rename"), std::string::npos) << wrong;
  EXPECT_TRUE(fs::exists(desktop() / "a.txt"));
}

}  // namespace
