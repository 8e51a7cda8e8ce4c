#pragma once
// A scene for the files tests: a HOME of the test's own with a Desktop and a
// Downloads folder, the program runner recorded, and the program as start-up
// makes it on the headless backend. Commands go through the whole command
// path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stand_in/programs.h"
#include "env_support.h"
#include "files_support.h"
#include "platform/linux/stand_in/run.h"
#include "support.h"

namespace files_scene {

namespace fs = std::filesystem;

class Scene : public ::testing::Test {
 public:
  void SetUp() override {
    home = std::make_unique<files_support::TempDir>("velk-files");
    scoped_home = std::make_unique<testing_support::ScopedHome>(home->path().string());
    fs::create_directories(desktop());
    fs::create_directories(downloads());
    if (recorded()) runner = std::make_unique<actions::ScopedRunner>(recorder);

    shell = testing_support::make_shell_app();
  }
  void TearDown() override {
    // Some tests work in HOME, which goes now.
    EXPECT_EQ(::chdir("/"), 0);
    shell.app.reset();
    runner.reset();
    scoped_home.reset();
    home.reset();
  }

  // Whether the runner is the recorder; else programs really run.
  virtual bool recorded() const { return true; }

  fs::path desktop() const { return home->path() / "Desktop"; }
  fs::path downloads() const { return home->path() / "Downloads"; }

  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::call(*shell.app, name, std::move(payload));
  }
  // The JSON of a call that must succeed.
  tk::Json answer(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value().json : tk::Json(tk::Json::value_t::discarded);
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? a.value().json.dump() : "");
    return a.ok() ? std::string() : a.error();
  }

  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<files_support::TempDir> home;
  std::unique_ptr<testing_support::ScopedHome> scoped_home;
  actions::Recorder recorder;
  std::unique_ptr<actions::ScopedRunner> runner;
  testing_support::HeadlessApp shell;
};

// The programs run for real: velk-mac and velk-mdfind, or stub scripts.
class RealScene : public Scene {
 public:
  bool recorded() const override { return false; }
  // A stub program: a shell script with `body`, put in place of `program`.
  void stub(const std::string& program, const std::string& body) {
    const fs::path script = home->path() / ("stub-" + program);
    files_support::write_file(script, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    actions::programs::stand_in::override_path(program, script.string());
  }
};

inline constexpr const char* kScreenshotAttribute = "user.com.apple.metadata:kMDItemIsScreenCapture";

inline void mark_screenshot(const fs::path& path, std::string_view value = "1") {
  ASSERT_EQ(::lsetxattr(path.c_str(), kScreenshotAttribute, value.data(), value.size(), 0), 0) << path;
}

}  // namespace files_scene
