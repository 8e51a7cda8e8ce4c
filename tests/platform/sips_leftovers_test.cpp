// What a conversion by sips ended at its limit left beside its output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "files_support.h"
#include "platform/sips_leftovers.h"

namespace {

namespace fs = std::filesystem;

// Only the run's own scratch file goes: a regular file of this user's, with
// one link, under exactly the name that run gave it. Whatever else is there,
// named like it or not, stays, and no link is followed.
TEST(SipsLeftovers, OnlyTheRunsOwnScratchFileGoes) {
  files_support::TempDir dir("velk-sips-leftovers");
  const fs::path out = dir / "out", elsewhere = dir / "elsewhere";
  fs::create_directories(out);
  files_support::write_file(elsewhere / "kept.txt", "the person's file");
  const std::string run = ".velk-sips-4242-";
  files_support::write_file(out / "picture.png", "the picture");
  for (const char* name : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdef.jpg"})
    files_support::write_file(out / (run + name), "named nearly like it");
  for (const char* name :
       {".velk-sips-42420-0123456789abcdef", ".velk-sips-424-0123456789abcdef", "velk-sips-4242-0123456789abcdef"})
    files_support::write_file(out / name, "another run's, or no run's");
  fs::create_symlink(elsewhere / "kept.txt", out / (run + "1111111111111111"));
  fs::create_symlink(elsewhere, out / (run + "2222222222222222"));
  files_support::write_file(out / (run + "3333333333333333") / "inside", "in a folder");
  fs::create_hard_link(elsewhere / "kept.txt", out / (run + "4444444444444444"));
  ASSERT_EQ(::mkfifo((out / (run + "5555555555555555")).c_str(), 0600), 0);
  if (::geteuid() == 0) {
    files_support::write_file(out / (run + "6666666666666666"), "another user's");
    ASSERT_EQ(::lchown((out / (run + "6666666666666666")).c_str(), files_support::kNobody, files_support::kNobody), 0);
  }
  const auto kept = files_support::contents(out);
  const auto kept_elsewhere = files_support::contents(elsewhere);
  files_support::write_file(out / (run + "0123456789abcdef"), "half a picture");

  platform::remove_sips_leftovers((out / "made.jpg").string(), 4242);
  EXPECT_EQ(files_support::contents(out), kept);
  EXPECT_EQ(files_support::contents(elsewhere), kept_elsewhere);
  EXPECT_EQ(files_support::read_file(out / (run + "3333333333333333") / "inside"), "in a folder");
}

}  // namespace
