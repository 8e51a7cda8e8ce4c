// velk-mac as sips with the reader probe preloaded, standing in for a
// decoder that runs code of the picture's choosing: from where the reader
// runs it reaches none of the person's other processes, no socket, no
// io_uring and no file but the picture and the system's own, and changes no
// file; the picture is still converted. The same tries made unfenced show
// that each one works there; made behind the fence of a kernel without
// Landlock, that the filter alone refuses all but reading. A reader held in
// a loop ends when velk-mac is killed.
#include <linux/landlock.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fence_scene.h"
#include "files_support.h"
#include "peak_support.h"
#include "picture_kinds.h"
#include "platform/linux/mac/mac.h"
#include "reader_probe.h"

extern char** environ;

namespace reader_fence_test {

using namespace fence_scene;

namespace fs = std::filesystem;
using files_support::read_file;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// The tries in a child of the test's own, after `before` (nothing when it
// fails).
Results tried_in_child(reader_probe::Targets t, const std::function<bool()>& before) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    reader_probe::prepare(t);
    if (before()) reader_probe::report(fds[1], t);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      report.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return parse(report);
}

// Each try does what it says where nothing stops it, so that its failure
// behind the fence is the fence's doing.
TEST(ReaderFence, EveryTryWorksUnfenced) {
  Scene scene;
  ASSERT_TRUE(scene.ready());
  const Results got = tried_in_child(scene.targets(), [] { return true; });
  ASSERT_EQ(got.size(), reader_probe::all_tries().size());
  std::set<std::string> newer;
  for (const auto& one : reader_probe::newer_tries()) newer.insert(one.name);
  for (const auto& [name, result] : got) {
    if (result == ENOSYS && newer.count(name)) continue;  // a kernel without it
    EXPECT_EQ(result, 0) << name << ": " << described(result);
  }
  EXPECT_TRUE(scene.reached());
}

// Where the kernel has no Landlock (here its calls answer ENOSYS) the filter
// stands alone: a file beside the picture can be read, nothing else gets
// through.
TEST(ReaderFence, WithoutLandlockTheFilterStandsAlone) {
  Scene scene;
  ASSERT_TRUE(scene.ready());
  const Results got = tried_in_child(scene.targets(), [] {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    // Calls of other ABIs too are left to the fence.
    const bool gone = ctx && seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) == 0 &&
                      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
                      seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return gone && velk_mac::fence_reader(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  });
  ASSERT_FALSE(got.empty()) << "the fence was not put up";
  EXPECT_EQ(got.at(reader_probe::read_another_file().name), 0);
  expect_fenced(got, false);
  EXPECT_EQ(read_file(scene.dir / "diary.txt"), "the person's diary\n");
  EXPECT_FALSE(scene.reached()) << "a connection reached the listener";
}

TEST(ReaderFence, CodeInTheReaderReachesNothingButThePicture) {
  Scene scene;
  ASSERT_TRUE(scene.ready());
  const fs::path picture = scene.dir / "picture.png", out = scene.dir / "out.png", report = scene.dir / "report";
  ASSERT_TRUE(picture_support::draw_png(picture.string(), 90, 60, {{"Hi", 10, 40}}));
  files_support::write_file(report, "");
  const auto t = scene.targets();
  const auto ended = picture_kinds::run_sips(
      VELK_MAC_PATH, {"-s", "format", "png", picture.string(), "--out", out.string()},
      {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_REPORT=" + report.string(),
       "VELK_PROBE_SLEEPER=" + std::to_string(t.sleeper), "VELK_PROBE_PORT=" + std::to_string(t.port),
       "VELK_PROBE_SECRET=" + t.secret, "VELK_PROBE_DIARY=" + t.diary, "VELK_PROBE_FOLDER=" + t.folder},
      60'000);
  EXPECT_TRUE(ended.exited && ended.status == 0) << "the picture was not converted: " << ended.status;
  EXPECT_EQ(read_file(out).substr(0, 4), "\x89PNG");

  const Results got = parse(read_file(report));
  ASSERT_TRUE(got.count("in a child")) << "the probe did not run: " << read_file(report);
  EXPECT_EQ(got.at("in a child"), 0) << "the reader ran in velk-mac's own process";
  expect_fenced(got, landlock());

  EXPECT_EQ(read_file(t.diary), "the person's diary\n");
  EXPECT_EQ(files_support::mode_of(t.diary), 0600u);
  EXPECT_TRUE(fs::is_empty(t.folder));
  EXPECT_FALSE(scene.reached()) << "a connection reached the listener";
  EXPECT_EQ(::kill(scene.sleeper, 0), 0) << "the sleeping process is gone";
}

// velk-mac killed alone, with SIGKILL, takes its reader with it: a reader
// stuck in a loop does not run on once nobody waits for it.
TEST(ReaderFence, TheReaderEndsWithVelkMac) {
  files_support::TempDir dir{"velk-reader-held"};
  const fs::path picture = dir / "picture.png", out = dir / "out.png", report = dir / "report";
  ASSERT_TRUE(picture_support::draw_png(picture.string(), 90, 60, {{"Hi", 10, 40}}));
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  const int lines = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(lines, 0);
  const pid_t velk_mac = picture_kinds::start_sips(
      VELK_MAC_PATH, {picture.string(), "--out", out.string()},
      {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_REPORT=" + report.string(), "VELK_PROBE_HOLD=1"});
  std::string said;
  while (said.find('\n') == std::string::npos) {
    pollfd p{lines, POLLIN, 0};
    char buf[256];
    const ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::read(lines, buf, sizeof buf) : 0;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(lines);
  const pid_t reader = said.starts_with("held\t") ? std::atoi(said.c_str() + 5) : -1;
  const int pidfd = reader > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, reader, 0)) : -1;
  ::kill(velk_mac, SIGKILL);
  ::waitpid(velk_mac, nullptr, 0);
  ASSERT_GT(reader, 0) << "the reader did not say it was held: " << said;
  ASSERT_NE(reader, velk_mac) << "the reader ran in velk-mac's own process";
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60'000) == 1;
  if (!ended) ::kill(reader, SIGKILL);
  ::close(pidfd);
  EXPECT_TRUE(ended) << "the reader outlived velk-mac";
  // Nothing under the name, nor beside it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"picture.png", "report"}));
}

// A reader that hands back what it chooses in place of the picture it was
// asked for: a script, or more than any picture can be. velk-mac names
// nothing, leaves nothing beside the name, and holds none of it in memory;
// the reader's own writes stop at the bound.
TEST(ReaderFence, WhatTheReaderHandsBackIsNamedOnlyWhenItIsThePictureAsked) {
  for (const std::string what : {"script", "more"}) {
    files_support::TempDir dir{"velk-reader-hands-back"};
    const fs::path picture = dir / "picture.png", out = dir / "out.jpg", report = dir / "report", peaks = dir / "peaks";
    ASSERT_TRUE(picture_support::draw_png(picture.string(), 90, 60, {{"Hi", 10, 40}}));
    files_support::write_file(report, "");
    const auto ended =
        picture_kinds::run_sips(VELK_MAC_PATH, {"-s", "format", "jpeg", picture.string(), "--out", out.string()},
                                {std::string("LD_PRELOAD=") + VELK_READER_PROBE, "VELK_PROBE_HAND_BACK=" + what,
                                 "VELK_PROBE_REPORT=" + report.string(), "VELK_PROBE_PEAKS=" + peaks.string()},
                                600'000);
    EXPECT_TRUE(ended.exited && ended.status == 1) << what << ": " << ended.status;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"peaks", "picture.png", "report"})) << what;
    const Results peak = parse(read_file(peaks));
    ASSERT_TRUE(peak.count("velk-mac")) << what << ": no peaks: " << read_file(peaks);
    if (peak_support::kBoundsHeld) {
      EXPECT_LT(peak.at("velk-mac"), 64 * peak_support::kMiB) << what << ": velk-mac's peak, kB";
    }
    if (what == "more") {
      const Results got = parse(read_file(report));
      ASSERT_TRUE(got.count("past the bound")) << "the reader was handed no file: " << read_file(report);
      EXPECT_EQ(got.at("past the bound"), EFBIG) << described(got.at("past the bound"));
    }
  }
}

}  // namespace reader_fence_test
