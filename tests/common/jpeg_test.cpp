/*
 * Checks how a picture becomes a JPEG by way of sips, and that runs leave nothing behind, whether
 * they fail or are killed at their limit. The tests replace sips at different depths: some let the
 * installed program run, one has a Recorder answer in its place, and others point the program's
 * path at a shell script that misbehaves on purpose. Leftovers are found by listing a folder
 * before and after a run and comparing. The last tests cover the scratch names and the
 * regular-file check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/jpeg.h"
#include "common/programs.h"
#include "common/scratch_file.h"
#include "common/sips.h"
#include "common/stand_in/programs.h"
#include "env_support.h"
#include "files_support.h"
#include "picture_support.h"
#include "platform/linux/stand_in/run.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kFailed = "It could not be made into a picture.";

// The scratch path sips was told to write, from the recorded call.
std::string out_of(const actions::Call& call) {
  // Stops one short of the end, so an "--out" with nothing after it is passed over; written as i +
  // 1, the bound also holds for an empty list, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < call.args.size(); ++i)
    if (call.args[i] == "--out") return call.args[i + 1];
  return {};
}

TEST(Jpeg, ScalesABigPictureDownToSixteenHundred) {
  files_support::TempDir dir;
  const auto path = (dir / "wide.png").string();
  ASSERT_TRUE(picture_support::draw_png(path, 3200, 900, {{"Wide", 100, 400}}));
  const auto before = fs::file_size(path);
  auto bytes = files::jpeg(path);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The longer side comes down to 1600 and the other keeps the proportion: 3200 x 900 is halved to
  // 1600 x 450. The 300 x 200 picture below is already under the limit and must not be enlarged.
  EXPECT_EQ(picture_support::jpeg_size(bytes.value()), (std::pair<int, int>{1600, 450}));
  EXPECT_EQ(fs::file_size(path), before);

  const auto small = (dir / "small.png").string();
  ASSERT_TRUE(picture_support::draw_png(small, 300, 200, {}));
  bytes = files::jpeg(small);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(picture_support::jpeg_size(bytes.value()), (std::pair<int, int>{300, 200}));
}

TEST(Jpeg, RunsSipsWithThePartsArgumentsAndRemovesItsScratch) {
  // Declared before the guard that is built on it, and so destroyed after it.
  actions::Recorder rec;
  actions::ScopedRunner guard(rec);
  // sips "succeeds" and writes nothing.
  rec.answer("/usr/bin/sips", actions::Ran{"", "", true});
  auto bytes = files::jpeg("/pictures/in.png");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), kFailed);
  auto calls = rec.calls_to("/usr/bin/sips");
  ASSERT_EQ(calls.size(), 1u);
  // The scratch name is new on every run, so it is taken from the recorded call; the whole
  // argument list can then be compared, order included.
  const auto out = out_of(calls[0]);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "1600",
                                                     "/pictures/in.png", "--out", out}));
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(20));
  const auto name = fs::path(out).filename().string();
  EXPECT_EQ(name.rfind("velkos-handed-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(fs::path(out).extension(), ".jpg");
  // Masked to the nine permission bits, the folder must be exactly 0700: a single bit for group or
  // others fails the test.
  EXPECT_EQ(fs::status(fs::path(out).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Failures of every kind give the one sentence.
  rec.answer("/usr/bin/sips", velk::Err{"/usr/bin/sips did not finish within 20s"});
  bytes = files::jpeg("/pictures/in.png");
  EXPECT_EQ(bytes.ok() ? "" : bytes.error(), kFailed);
}

TEST(Jpeg, AFileWrittenWithAFailureStatusIsRemovedAndRefused) {
  files_support::TempDir dir;
  // The stub notes the --out path in "told", which is how the test learns the scratch name without
  // a recorder.
  const auto stub = dir / "sips";
  // Writes a JPEG-looking file at the --out path, then fails.
  std::ofstream(stub) << "#!/bin/sh\n"
                         "while [ $# -gt 1 ]; do [ \"$1\" = --out ] && out=$2; shift; done\n"
                         "printf '\\377\\330\\377' > \"$out\"; echo \"$out\" > " +
                             (dir / "told").string() + "; exit 3\n";
  fs::permissions(stub, fs::perms::owner_all);
  actions::programs::stand_in::override_path("sips", stub.string());
  auto bytes = files::jpeg("/pictures/in.png");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), kFailed);
  std::ifstream told(dir / "told");
  std::string out;
  std::getline(told, out);
  // An empty path would mean the stub never ran, and the check for a removed file would then prove
  // nothing.
  ASSERT_FALSE(out.empty());
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
}

// The entries of the program's private scratch folder.
std::vector<std::string> private_entries() {
  // Asked for its parent folder alone. The call makes no file, so the probe does not show up in
  // the listing.
  auto probe = actions::scratch_path("probe", "x");
  EXPECT_TRUE(probe.ok());
  std::vector<std::string> names;
  if (!probe.ok()) return names;
  for (const auto& e : fs::directory_iterator(fs::path(probe.value()).parent_path()))
    names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, and callers compare two listings for equality.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Jpeg, SipsKeepsItsTemporaryFilesInAFolderOfItsOwnThatGoesWithTheRun) {
  files_support::TempDir dir;
  const auto stub = dir / "sips";
  const auto told = dir / "told";
  // Tells where its temporary files go, leaves one there and fails.
  std::ofstream(stub) << "#!/bin/sh\necho \"$MAGICK_TMPDIR\" > " + told.string() + "\necho \"$TMPDIR\" >> " +
                             told.string() + "\n: > \"$MAGICK_TMPDIR/left\"\nexit 1\n";
  fs::permissions(stub, fs::perms::owner_all);
  actions::programs::stand_in::override_path("sips", stub.string());
  const auto before = private_entries();
  EXPECT_EQ(files::jpeg("/pictures/in.png").error(), kFailed);
  std::ifstream in(told);
  std::string magick, tmp;
  std::getline(in, magick);
  std::getline(in, tmp);
  ASSERT_FALSE(magick.empty());
  // Both variables must name the same folder, which the next checks place beside the scratch files
  // and then find gone.
  EXPECT_EQ(tmp, magick);
  auto probe = actions::scratch_path("probe", "x");
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(fs::path(magick).parent_path(), fs::path(probe.value()).parent_path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(magick)));
  EXPECT_EQ(private_entries(), before);
}

// A run killed at its limit takes its folder with it, whatever it had put
// there.
TEST(RunSips, AKilledRunTakesItsFolderWithIt) {
  files_support::TempDir dir;
  const auto stub = dir / "sips";
  // With exec, sleep takes over the shell's own process, so ending that process leaves no sleeping
  // child behind.
  std::ofstream(stub) << "#!/bin/sh\n: > \"$MAGICK_TMPDIR/partial\"\nexec sleep 30\n";
  fs::permissions(stub, fs::perms::owner_all);
  actions::programs::stand_in::override_path("sips", stub.string());
  const auto before = private_entries();
  auto ran = actions::run_sips({"in.png"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), stub.string() + " did not finish within 300ms");
  EXPECT_EQ(private_entries(), before);
}

// Where the output's file system makes no unnamed files, velk-mac writes
// under a hidden name beside the output until the picture is whole; a run
// killed at its limit leaves the output's folder as it was all the same. The
// reader is held, as one stuck in a loop, so that the run lasts until its
// limit; a limit that came before the reader was held is tried again,
// doubled, so that the run is always ended with its file begun.
TEST(RunSips, ARunEndedAtItsLimitLeavesTheOutputsFolderAsItWas) {
  files_support::TempDir dir;
  const fs::path out = dir / "out", report = dir / "report", refused = dir / "refused";
  const fs::path picture = dir / "picture.png";
  ASSERT_TRUE(picture_support::draw_png(picture.string(), 90, 60, {{"Hi", 10, 40}}));
  files_support::write_file(out / "notes.txt", "the person's notes\n");
  // Named like a hidden file of a run, but not of this one: clearing up must leave it alone.
  files_support::write_file(out / ".velk-sips-1-00000000000000ff", "another run's");
  fs::create_symlink("notes.txt", out / "link");
  const auto before = files_support::contents(out);

  // Set once the picture is drawn; a preload acts on processes started from here on, not on this
  // one, which is already loaded.
  const testing_support::ScopedEnv preload("LD_PRELOAD", VELK_READER_PROBE);
  const testing_support::ScopedEnv no_unnamed("VELK_PROBE_NO_TMPFILE", refused.string());
  const testing_support::ScopedEnv hold("VELK_PROBE_HOLD", "1");
  const testing_support::ScopedEnv told("VELK_PROBE_REPORT", report.string());
  // Limits go 1 s, 2 s, 4 s and so on until the report says the reader was held; the assertion at
  // the end of the loop stops the doubling once a limit has reached kEventBound.
  for (std::chrono::seconds limit{1};; limit *= 2) {
    files_support::write_file(report, "");
    const auto ran =
        actions::run_sips({"-s", "format", "jpeg", picture.string(), "--out", (out / "made.jpg").string()}, limit);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), "/usr/bin/sips did not finish within " + std::to_string(limit.count()) + "s");
    if (files_support::read_file(report).starts_with("held\t")) break;
    ASSERT_LT(limit, testing_support::kEventBound) << "the reader was never held";
  }
  // Shows that unnamed files really were refused, so the hidden-name way was the one tried. The 18
  // characters are the first line with its newline; more may follow, as from repeated rounds.
  EXPECT_EQ(files_support::read_file(refused).substr(0, 18), "O_TMPFILE refused\n");
  // Equality works both ways: no made.jpg or hidden file has been added, and the notes, the link
  // and the other run's file are unchanged.
  EXPECT_EQ(files_support::contents(out), before);
}

TEST(ScratchPath, NamesAreFreshEvenWhenTheClockStands) {
  auto a = actions::scratch_path("grab", "png");
  auto b = actions::scratch_path("grab", "png");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  // Reads the number after the last hyphen of the stem, so a stem ending in "-25" gives 25. It
  // must grow strictly from one call to the next, even within one tick of the clock.
  const auto nanos = [](const std::string& p) {
    const auto name = fs::path(p).stem().string();
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_LT(nanos(a.value()), nanos(b.value()));
  EXPECT_FALSE(actions::is_regular_file(a.value()));
}

TEST(ScratchPath, OnlyARegularFileCounts) {
  files_support::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // Points at a regular file, so a check that followed links would wrongly accept it.
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(actions::is_regular_file((dir / "file").string()));
  for (const char* name : {"link", "folder", "fifo", "missing"})
    EXPECT_FALSE(actions::is_regular_file((dir / name).string())) << name;
}

}  // namespace
