#pragma once
// A scene for the commands that script an app through osascript (Mail,
// Things, Notes): the program as start-up makes it on the headless backend,
// with the recording runner in place of the program runner. Commands go
// through the whole command path.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/programs.h"
#include "platform/linux/stand_in/run.h"
#include "platform/run.h"
#include "support.h"

namespace script_scene {

// A run that succeeded with `out`, or failed with `err` on standard error.
inline actions::Ran said(std::string out) { return actions::Ran{std::move(out), "", true}; }
inline actions::Ran failed(std::string err) { return actions::Ran{"", std::move(err), false}; }

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = testing_support::make_shell_app();
    fresh();
  }
  // A new recorder in place of the runner, for the next case of a table.
  void fresh() {
    guard.reset();
    recorder_ = std::make_unique<actions::Recorder>();
    guard.emplace(*recorder_);
  }
  actions::Recorder& rec() { return *recorder_; }
  void TearDown() override {
    guard.reset();
    shell.app.reset();
  }

  // Answers osascript's runs in this order; the last keeps answering.
  void osascript(std::vector<velk::Result<actions::Ran>> answers) {
    for (auto& a : answers) recorder_->answer(actions::programs::osascript(), std::move(a));
  }
  std::vector<actions::Call> script_runs() const { return recorder_->calls_to(actions::programs::osascript()); }

  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::call(*shell.app, name, std::move(payload));
  }
  // The JSON of a call that must succeed (a discarded value, which equals
  // nothing, when it failed).
  tk::Json answer(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value().json : tk::Json(tk::Json::value_t::discarded);
  }
  // The error of a call that must fail ("<answered>" and the JSON when it
  // succeeded).
  std::string error(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    return a.ok() ? "<answered> " + a.value().json.dump() : a.error();
  }

  testing_support::HeadlessApp shell;
  std::unique_ptr<actions::Recorder> recorder_;
  std::optional<actions::ScopedRunner> guard;
};

}  // namespace script_scene
