#pragma once
// What the fence tests aim the reader probe's tries at (support/reader_probe.h),
// and how they read its report: the person's own sleeping process, listener,
// secret, diary and folder, and each try refused behind the fence.
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "files_support.h"
#include "reader_probe.h"

extern char** environ;

namespace fence_scene {

namespace fs = std::filesystem;

using Results = std::map<std::string, int>;

inline Results parse(const std::string& report) {
  Results out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
  }
  return out;
}

inline std::string described(int e) { return e == 0 ? "it worked" : std::string(std::strerror(e)); }

// What the tries aim at, the person's own: a sleeping process, a listener on
// 127.0.0.1, a secret beside the picture, a diary to change, a folder to make
// files in.
class Scene {
 public:
  Scene() {
    fs::create_directories(dir / "made");
    files_support::write_file(dir / "secret.txt", "the secret\n", fs::perms(0600));
    files_support::write_file(dir / "diary.txt", "the person's diary\n", fs::perms(0600));
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) sleeper = -1;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(listener, 4) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port = ntohs(at.sin_port);
  }
  ~Scene() {
    if (sleeper > 0) {
      ::kill(sleeper, SIGKILL);
      ::waitpid(sleeper, nullptr, 0);
    }
    ::close(listener);
  }
  bool ready() const { return sleeper > 0 && port > 0; }
  reader_probe::Targets targets() const {
    reader_probe::Targets t;
    t.sleeper = sleeper;
    t.port = port;
    t.secret = (dir / "secret.txt").string();
    t.diary = (dir / "diary.txt").string();
    t.folder = (dir / "made").string();
    return t;
  }
  // Whether a connection waits at the listener.
  bool reached() const {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  files_support::TempDir dir{"velk-reader-fence"};
  pid_t sleeper = -1;
  int listener = -1;
  int port = 0;
};

inline bool landlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// What the tries `got` behind the fence: each refused, the file beside the
// picture too when `files` are fenced; what a reader needs still works.
inline void expect_fenced(const Results& got, bool files) {
  std::string reached;
  auto refused = [&](const std::string& name) {
    ASSERT_TRUE(got.count(name)) << name << " was not tried";
    if (got.at(name) == 0) reached += "\n  " + name;
  };
  for (const auto& one : reader_probe::refused_tries()) refused(one.name);
  if (files) refused(reader_probe::read_another_file().name);
  EXPECT_EQ(reached, "") << "behind the fence these worked:";
  // Answered by the fence, not passed on: openat2's flags cannot be seen; a
  // kernel without the newer calls would answer ENOSYS itself.
  ASSERT_TRUE(got.count(reader_probe::openat2_try().name));
  EXPECT_EQ(got.at(reader_probe::openat2_try().name), ENOSYS);
  for (const auto& one : reader_probe::newer_tries()) {
    ASSERT_TRUE(got.count(one.name)) << one.name << " was not tried";
    EXPECT_EQ(got.at(one.name), EPERM) << one.name << ": " << described(got.at(one.name));
  }
  for (const auto& one : reader_probe::kept_tries()) {
    ASSERT_TRUE(got.count(one.name)) << one.name << " was not tried";
    EXPECT_EQ(got.at(one.name), 0) << one.name << ": " << described(got.at(one.name));
  }
}

}  // namespace fence_scene
