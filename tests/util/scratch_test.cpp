#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "files_support.h"
#include "util/scratch.h"

namespace {

namespace fs = std::filesystem;
using files_support::mode_of;
using files_support::TempDir;

TEST(ScratchDir, IsFreshPrivateAndWithoutLinksOnItsWay) {
  TempDir root("velk-scratch");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  const mode_t old_mask = ::umask(0);
  auto a = velk::ScratchDir::make("job-", root / "link");
  auto b = velk::ScratchDir::make("job-", root / "link");
  ::umask(old_mask);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a.value().path(), b.value().path());
  EXPECT_EQ(a.value().path().parent_path(), fs::canonical(root / "real"));
  EXPECT_TRUE(a.value().path().filename().string().starts_with("job-"));
  EXPECT_EQ(mode_of(a.value().path()), 0700u) << "even with an open umask";
}

TEST(ScratchDir, GoesWithAllItHoldsOnceItsLastOwnerIsDone) {
  TempDir root("velk-scratch");
  fs::path kept;
  {
    auto made = velk::ScratchDir::make("job-", root.path());
    ASSERT_TRUE(made.ok()) << made.error();
    velk::ScratchDir moved = std::move(made).value();
    kept = moved.path();
    files_support::write_file(moved / "deep/er/file", "x");
    fs::permissions(moved / "deep/er", fs::perms(0500));  // read-only on the way
    velk::ScratchDir owner = std::move(moved);
    EXPECT_TRUE(fs::exists(kept / "deep/er/file")) << "a move hands it over, it does not remove it";
    auto other = velk::ScratchDir::make("other-", root.path());
    ASSERT_TRUE(other.ok());
    const fs::path other_path = other.value().path();
    owner = std::move(other).value();
    EXPECT_FALSE(fs::exists(kept)) << "replaced, so removed";
    kept = other_path;
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(ScratchDir, AFolderThatCannotBeMadeGivesTheSystemsReasonAlone) {
  TempDir root("velk-scratch");
  auto made = velk::ScratchDir::make("job-", root / "missing");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "No such file or directory");
}

}  // namespace
