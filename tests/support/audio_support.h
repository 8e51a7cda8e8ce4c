#pragma once
// A scene for the audio tests: the program as start-up makes it on the
// headless backend with a manual clock, the audio hardware's stand-in with
// this process listed as one process object, and the frames that reached
// the windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/system_tap.h"
#include "common/subsystem.h"
#include "pcm_support.h"
#include "platform/linux/stand_in/audio_hardware.h"
#include "support.h"
#include "util/clock.h"

namespace audio_support {

namespace sa = platform::stand_in::audio;

// The object the stand-in lists for this process.
inline constexpr platform::audio::ObjectId kOwnObject = 11;

// One `system-tap-frame` as a window got it, its audio decoded.
struct Frame {
  std::string label;
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
};

using pcm_support::decode_pcm;
using testing_support::HeldWorkers;

class Scene : public ::testing::Test {
 public:
  void SetUp() override {
    clock = std::make_shared<velk::ManualClock>();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    shell = testing_support::make_shell_app();
    shell.app->set_clock(clock);
  }

  void TearDown() override {
    if (shell.app) audio::stop_tap(*shell.app);
    shell.app.reset();
  }

  tk::Answer call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::call(*shell.app, name, std::move(payload));
  }
  // What a call answered, as a line a table can hold: "ok: {json}" or the error.
  std::string said(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = call(name, std::move(payload));
    return a.ok() ? "ok: " + a.value().json.dump() : a.error();
  }
  std::future<tk::Answer> start_call(const std::string& name, tk::Json payload = tk::Json::object()) {
    return testing_support::start_call(*shell.app, name, std::move(payload));
  }
  tk::Answer finish(std::future<tk::Answer> answer) {
    return testing_support::await_call(*shell.app, std::move(answer));
  }

  std::shared_ptr<audio::SystemTap> system_tap() const { return shell.app->state<audio::SystemTap>(); }
  bool tap_running() const {
    auto state = system_tap();
    std::lock_guard lock(state->mu);
    return state->tap.has_value();
  }

  // The frames every window got, in order, of the main window only.
  std::vector<Frame> frames(const std::string& label = "main") const {
    std::vector<Frame> out;
    for (const auto& sent : shell.backend->sent()) {
      if (sent.event != "system-tap-frame" || sent.label != label) continue;
      const auto j = tk::Json::parse(sent.payload);
      out.push_back({sent.label, decode_pcm(j.at("audio").get<std::string>()), j.at("rate").get<uint32_t>(),
                     j.at("channels").get<uint16_t>()});
    }
    return out;
  }
  size_t frames_sent() const {
    size_t n = 0;
    for (const auto& sent : shell.backend->sent()) n += sent.event == "system-tap-frame" ? 1 : 0;
    return n;
  }

  std::shared_ptr<velk::ManualClock> clock;
  testing_support::HeadlessApp shell;
};

// Lines of a captured output.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace audio_support
