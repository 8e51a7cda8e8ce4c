#pragma once
// A temporary home for the coding agents' tests: HOME points into it for the
// test's life, and the app data folder lies beside it.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env_support.h"
#include "files_support.h"

namespace agents_support {

namespace fs = std::filesystem;

// The fixed "now" the agents' tests give the clock.
inline const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

using testing_support::ScopedHome;

struct AgentsHome : ::testing::Test {
  files_support::TempDir tmp{"velk-agents"};
  fs::path home = tmp / "home";
  fs::path data = tmp / "app data";
  fs::path settings = home / ".claude" / "settings.json";
  fs::path config = home / ".codex" / "config.toml";
  fs::path script = data / "bin" / "velkos-agent-event";
  ScopedHome scoped{home};

  void SetUp() override { fs::create_directories(home); }
};

// The file's inode: a file that was not rewritten keeps it.
inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace agents_support
