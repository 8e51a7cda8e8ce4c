// The tests' main: every test process gets a home and XDG folders of its own,
// made fresh and removed afterwards, so no test reads or writes the real home
// or depends on what an earlier run left behind; and every test starts with
// the stand-ins and test controls as they were at the start.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "stand_ins.h"

namespace {

class ResetStandIns : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { stand_in::reset_all(); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path root(base);
  struct Folder {
    const char* variable;
    const char* name;
  };
  // The XDG data, config, cache and state folders are left to their
  // defaults under HOME, so a test that moves HOME moves them too.
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::unsetenv(variable);
  for (const auto& f : {Folder{"HOME", "home"}, Folder{"XDG_RUNTIME_DIR", "runtime"}}) {
    const auto dir = root / f.name;
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv(f.variable, dir.c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetStandIns);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
