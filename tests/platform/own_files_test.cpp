// Where the program takes the files it opens and runs besides itself from,
// and which of them it takes for its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files_support.h"
#include "platform/build_identity.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "platform/linux/trusted_file.h"
#include "platform/own_files.h"
#include "platform/run.h"

namespace own_files {

namespace fs = std::filesystem;
using files_support::kNobody;
using files_support::TempDir;
using files_support::write_file;
using namespace std::chrono_literals;

// What the check answers for `path`: "ok" when it opened the very file
// there, else why not.
std::string checked(const fs::path& path) {
  const auto opened = platform::trusted::open(path.string());
  if (opened.fd < 0) return opened.why;
  struct stat by_fd {
  }, by_path{};
  const bool same = ::fstat(opened.fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
                    by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev;
  const int flags = ::fcntl(opened.fd, F_GETFD);
  ::close(opened.fd);
  if (!same) return "another file was opened";
  return (flags & FD_CLOEXEC) ? "ok" : "the descriptor would reach a program started";
}

void own_by(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

// The file and every folder above it must be the person's or root's, and no
// one else may write to them but to a sticky folder; links are not followed
// and what is no regular file is not opened. Here the person is root.
TEST(TrustedFile, OpensOnlyWhatNoOneElseCanChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    std::string answer;  // "{root}" stands for the fixture's folder
  } cases[] = {
      {"as made", [](const fs::path&) {}, "ok"},
      {"a file another user owns", [](const fs::path& r) { own_by(r / "a/b/m.so", kNobody); },
       "{root}/a/b/m.so belongs to user 65534"},
      {"a file its group may write", [](const fs::path& r) { fs::permissions(r / "a/b/m.so", fs::perms(0664)); },
       "{root}/a/b/m.so can be written by its group"},
      {"a file anyone may write", [](const fs::path& r) { fs::permissions(r / "a/b/m.so", fs::perms(0646)); },
       "{root}/a/b/m.so can be written by anyone"},
      {"a folder another user owns", [](const fs::path& r) { own_by(r / "a/b", kNobody); },
       "{root}/a/b belongs to user 65534"},
      {"a folder its group may write", [](const fs::path& r) { fs::permissions(r / "a", fs::perms(0775)); },
       "{root}/a can be written by its group"},
      {"a folder anyone may write", [](const fs::path& r) { fs::permissions(r / "a", fs::perms(0777)); },
       "{root}/a can be written by anyone"},
      {"a sticky folder anyone may add to", [](const fs::path& r) { fs::permissions(r / "a", fs::perms(01777)); },
       "ok"},
      {"a sticky folder another user owns",
       [](const fs::path& r) {
         fs::permissions(r / "a", fs::perms(01777));
         own_by(r / "a", kNobody);
       },
       "{root}/a belongs to user 65534"},
      {"a folder that is a link",
       [](const fs::path& r) {
         fs::rename(r / "a/b", r / "a/c");
         fs::create_directory_symlink("c", r / "a/b");
       },
       "{root}/a/b is a link"},
      {"a file that is a link",
       [](const fs::path& r) {
         fs::rename(r / "a/b/m.so", r / "a/b/real.so");
         fs::create_symlink("real.so", r / "a/b/m.so");
       },
       "{root}/a/b/m.so is a link"},
      {"a FIFO",
       [](const fs::path& r) {
         fs::remove(r / "a/b/m.so");
         ASSERT_EQ(::mkfifo((r / "a/b/m.so").c_str(), 0644), 0);
       },
       "{root}/a/b/m.so is not a regular file"},
      {"a folder",
       [](const fs::path& r) {
         fs::remove(r / "a/b/m.so");
         fs::create_directory(r / "a/b/m.so");
       },
       "{root}/a/b/m.so is not a regular file"},
      {"nothing", [](const fs::path& r) { fs::remove(r / "a/b/m.so"); }, "{root}/a/b/m.so: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"velk-trusted"};
    const fs::path root = dir.path();
    write_file(root / "a/b/m.so", "module");
    c.change(root);
    std::string answer = c.answer;
    if (const size_t at = answer.find("{root}"); at != std::string::npos) answer.replace(at, 6, root.string());
    EXPECT_EQ(checked(root / "a/b/m.so"), answer);
  }
  EXPECT_EQ(checked("relative/m.so"), "relative/m.so is not an absolute path");
  TempDir dir{"velk-trusted"};
  write_file(dir / "a/m.so", "module");
  EXPECT_EQ(checked(dir / "a/../a/m.so"), (dir / "a/../a/m.so").string() + " is not a plain path to a file");
}

// Whoever runs the program is the person: their own files and root's pass,
// another user's do not.
TEST(TrustedFile, ThePersonsOwnAndRootsPass) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files to other users";
  TempDir dir{"velk-trusted"};
  fs::permissions(dir.path(), fs::perms(0755));
  for (const char* name : {"mine.so", "roots.so", "theirs.so"}) write_file(dir / name, "module");
  own_by(dir / "mine.so", kNobody);
  own_by(dir / "theirs.so", 4242);
  const int answers = files_support::as_unprivileged([&] {
    int passed = 0;
    if (checked(dir / "mine.so") == "ok") passed |= 1;
    if (checked(dir / "roots.so") == "ok") passed |= 2;
    if (checked(dir / "theirs.so") == (dir / "theirs.so").string() + " belongs to user 4242") passed |= 4;
    return passed;
  });
  EXPECT_EQ(answers, 7);
}

// The folder is the bundle's resources/ when the program runs from a bundle,
// its own folder otherwise, and none when its path is unknown.
TEST(OwnFiles, TheFolderIsTheBundlesResourcesOrTheProgramsOwn) {
  TempDir dir{"velk-own-files"};
  write_file(dir / "Velk" / "velk-bundle", "Velk\n");
  platform::stand_in::set_running_executable(dir / "Velk" / "velk");
  EXPECT_EQ(platform::own_files_folder(), dir / "Velk" / "resources");
  platform::stand_in::set_running_executable(dir / "build" / "velk");
  EXPECT_EQ(platform::own_files_folder(), dir / "build");
  platform::stand_in::set_running_executable(std::nullopt);
  EXPECT_EQ(platform::own_files_folder(), std::nullopt);
}

// The runner starts a helper program from that folder alone, and only one of
// the person's own of this build; otherwise it starts nothing and says why
// in the log.
TEST(OwnFiles, TheRunnerStartsOnlyThePersonsOwnHelpersOfThisBuild) {
  const fs::path built = fs::canonical("/proc/self/exe").parent_path() / "velk-mac";
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> change;
    std::string started;  // "" for nothing; else relative to the bundle
    std::string logged;   // after "[helpers] velk-mac cannot be run: "; "{bundle}" stands for the bundle
  } cases[] = {
      {"its own", [](const fs::path&) {}, "resources/velk-mac", ""},
      {"only beside the program", [](const fs::path& b) { fs::rename(b / "resources/velk-mac", b / "velk-mac"); }, "",
       "{bundle}/resources/velk-mac: No such file or directory"},
      {"another user's", [](const fs::path& b) { own_by(b / "resources/velk-mac", kNobody); }, "",
       "{bundle}/resources/velk-mac belongs to user 65534"},
      {"another build's",
       [&](const fs::path& b) {
         // The same program but for the build it names, wherever it does.
         std::string bytes = files_support::read_file(built);
         const std::string identity = VELK_BUILD_IDENTITY;
         ASSERT_NE(bytes.find(identity), std::string::npos);
         for (size_t at = bytes.find(identity); at != std::string::npos; at = bytes.find(identity, at + 1))
           bytes[at] = bytes[at] == 'x' ? 'y' : 'x';
         write_file(b / "resources/velk-mac", bytes, fs::perms(0755));
       },
       "", "it was made by another build"},
      {"no helper of Velk's",
       [](const fs::path& b) {
         fs::remove(b / "resources/velk-mac");
         fs::copy_file("/bin/true", b / "resources/velk-mac");
       },
       "", "it carries no build of Velk's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"velk-own-files"};
    const fs::path bundle = dir / "Velk";
    write_file(bundle / "velk-bundle", "Velk\n");
    fs::create_directories(bundle / "resources");
    fs::copy_file(built, bundle / "resources/velk-mac");
    c.change(bundle);
    platform::stand_in::set_running_executable(bundle / "velk");
    testing::internal::CaptureStderr();
    const auto runnable = actions::executable_for("/usr/bin/sips", {"-g", "pixelWidth", "x.png"});
    const std::string started = runnable.held ? fs::canonical(runnable.path).string() : runnable.path;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, c.started.empty() ? "" : (bundle / c.started).string());
    std::string logged = c.logged;
    if (const size_t at = logged.find("{bundle}"); at != std::string::npos) logged.replace(at, 8, bundle.string());
    EXPECT_EQ(log, logged.empty() ? "" : "[helpers] velk-mac cannot be run: " + logged + "\n");
  }
}

// Without its own path the runner starts no helper program at all: none is
// found by its bare name.
TEST(OwnFiles, WithoutItsOwnPathTheRunnerStartsNoHelper) {
  platform::stand_in::set_running_executable(std::nullopt);
  testing::internal::CaptureStderr();
  for (const char* program : {"/usr/bin/sips", "/usr/bin/mdfind", "/usr/bin/caffeinate"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(actions::executable_for(program, {}).path, "");
    const auto ran = actions::run(program, {}, 5s);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), std::string("could not start ") + program + ": No such file or directory (os error 2)");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[helpers] velk-mac cannot be run: the program's own path is unknown\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[helpers] velk-mdfind cannot be run: the program's own path is unknown\n"), std::string::npos)
      << log;
}

}  // namespace own_files
