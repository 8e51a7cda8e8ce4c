#pragma once
// A scene for the Mac actions' tests: the program as start-up makes it on the
// headless backend, every outside program answered by a recorder, and a
// temporary home folder of the test's own (canonical, so paths under it read
// back as they were made).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/stand_in/run.h"
#include "support.h"

namespace actions_support {

namespace fs = std::filesystem;

inline const std::string kOpen = "/usr/bin/open";
inline const std::string kOsascript = "/usr/bin/osascript";

// The one call recorded when `args` is given, else none.
inline std::vector<actions::Call> calls_of(const std::string& program, std::optional<std::vector<std::string>> args,
                                           std::chrono::milliseconds limit) {
  if (!args) return {};
  return {{program, std::move(*args), limit, false}};
}

class ActionsScene : public ::testing::Test {
 public:
  void SetUp() override {
    if (!real_programs) runner.emplace(rec);
    shell = testing_support::make_shell_app();
    char pattern[] = "/tmp/velk-actions-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home = fs::canonical(pattern);
    const char* old = std::getenv("HOME");
    old_home = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    shell.app.reset();
    runner.reset();
    if (old_home) {
      ::setenv("HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::call(*shell.app, name, std::move(payload));
  }
  // The answer's JSON, or its error as "error: {text}", so that a table can
  // hold both.
  std::string outcome(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    return a.ok() ? a.value().json.dump() : "error: " + a.error();
  }
  // A file under the home folder, made with its folders.
  fs::path make_file(const std::string& relative, const std::string& content = "x") {
    const fs::path p = home / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  static actions::Ran ran(std::string out, bool ok = true, std::string err = "") {
    return {std::move(out), std::move(err), ok};
  }

  testing_support::HeadlessApp shell;
  actions::Recorder rec;
  // Set by a scene that runs the real programs (the bundled velk-mdfind).
  bool real_programs = false;
  std::optional<actions::ScopedRunner> runner;
  fs::path home;
  std::optional<std::string> old_home;
};

}  // namespace actions_support
