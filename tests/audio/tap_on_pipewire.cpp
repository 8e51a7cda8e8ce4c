// The meeting tap's commands as the program runs them, on the private PipeWire
// that the CTest fixture starts (support/pipewire-for-tests; VELK_TEST_PIPEWIRE
// names its state): the program as start-up wires it on the headless backend,
// the real audio hardware, calls through the whole command path, and the
// `system-tap-frame` events that reach the windows. Skips only where a
// package is missing, and fails there instead under CI.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "audio/system_tap.h"
#include "clock_support.h"
#include "pcm_support.h"
#include "pipewire_support.h"
#include "support.h"
#include "util/scratch.h"

namespace {

using namespace std::chrono_literals;

// Generous: the events come within a second or two on a quiet machine.
constexpr auto kCap = 60s;
// The loudest sample a silent frame may hold (of 32767).
constexpr int kSilence = 16;

pipewire_support::Fixture g_fixture;

// Whether `pid` runs (a zombie does not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// pw-play on a WAV, started through a shell that leaves it at once: the tap
// leaves out the sound of the program's own children (those playing when it
// starts), so the player is no child of ours. Ended with its owner.
class Player {
 public:
  explicit Player(const std::filesystem::path& wav) {
    const std::string command = "pw-play '" + wav.string() + "' </dev/null >/dev/null 2>&1 & echo $!";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%d", &pid_) != 1) pid_ = -1;
      ::pclose(pipe);
    }
  }
  ~Player() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (alive(pid_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One `system-tap-frame` as a window got it, its audio decoded.
struct Frame {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
};

class TapOnPipeWire : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_fixture.missing.empty()) {
      if (std::getenv("CI")) FAIL() << g_fixture.missing << " is not installed (scripts/setup)";
      GTEST_SKIP() << g_fixture.missing << " is not installed";
    }
    ASSERT_FALSE(g_fixture.runtime.empty())
        << "no private PipeWire: run through CTest, whose fixture sets VELK_TEST_PIPEWIRE";
    auto dir = velk::ScratchDir::make("velk-tap-pipewire-test-");
    ASSERT_TRUE(dir) << dir.error();
    scratch_.emplace(std::move(dir).value());
    shell_ = testing_support::make_shell_app();
  }

  void TearDown() override {
    if (shell_.app) audio::stop_tap(*shell_.app);
    shell_.app.reset();
  }

  // A sine in a WAV of its own, playing through pw-play.
  std::unique_ptr<Player> play(double amplitude, const std::string& name) {
    const auto wav = *scratch_ / (name + ".wav");
    pcm_support::write_sine(wav, amplitude, 60);
    return std::make_unique<Player>(wav);
  }

  // list_audio_processes's element for `pid`, asked again until it is there
  // (the listing is read, not waited on); none at the cap.
  std::optional<tk::Json> listed(pid_t pid) {
    std::optional<tk::Json> found;
    until([&] {
      auto a = testing_support::call(*shell_.app, "list_audio_processes");
      if (!a.ok()) return false;
      for (const auto& p : a.value().json)
        if (p.at("pid").get<int32_t>() == pid) found = p;
      return found.has_value();
    });
    return found;
  }

  // A call through the whole command path, answered as "ok: {json}" or the error.
  std::string said(const std::string& name, tk::Json payload = tk::Json::object()) {
    auto a = testing_support::call(*shell_.app, name, std::move(payload));
    return a.ok() ? "ok: " + a.value().json.dump() : a.error();
  }

  // probe_system_audio's answer, asked with the app's clock held still: its
  // 1.5 s do not run out while a loaded machine is slow to bring the probe's
  // new stream its first cycle, and it hears that cycle when it comes. The
  // real clock is back afterwards.
  std::string probed() {
    auto held = std::make_shared<velk::ManualClock>();
    shell_.app->set_clock(held);
    std::string answer;
    {
      clock_support::Standstill still(*held, kCap);
      answer = said("probe_system_audio");
    }
    shell_.app->set_clock(velk::real_clock());
    EXPECT_EQ(held->now(), velk::ManualClock().now()) << "the probe's time ran out before it looked again";
    return answer;
  }

  bool tap_running() const {
    auto state = shell_.app->state<audio::SystemTap>();
    std::lock_guard lock(state->mu);
    return state->tap.has_value();
  }

  std::vector<Frame> frames(const std::string& label) const {
    std::vector<Frame> out;
    for (const auto& sent : shell_.backend->sent()) {
      if (sent.event != "system-tap-frame" || sent.label != label) continue;
      const auto j = tk::Json::parse(sent.payload);
      out.push_back({pcm_support::decode_pcm(j.at("audio").get<std::string>()), j.at("rate").get<uint32_t>(),
                     j.at("channels").get<uint16_t>()});
    }
    return out;
  }
  size_t frames_sent() const {
    size_t n = 0;
    for (const auto& sent : shell_.backend->sent()) n += sent.event == "system-tap-frame" ? 1 : 0;
    return n;
  }

  // Runs the main queue until `done`, for at most the cap.
  bool until(const std::function<bool()>& done, std::chrono::seconds cap = kCap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      shell_.app->drain_main_queue();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  std::optional<velk::ScratchDir> scratch_;
  testing_support::HeadlessApp shell_;
};

bool loud(const Frame& f) { return pcm_support::peak(f.samples) > 0.2 * 32767; }

TEST_F(TapOnPipeWire, PlayedSoundReachesEveryWindowUntilStopped) {
  const auto player = play(0.25, "played");
  ASSERT_GT(player->pid(), 0);
  // Already in the graph when the tap starts, and heard all the same.
  ASSERT_TRUE(listed(player->pid())) << "pw-play never listed";
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  for (const char* label : {"main", "notch"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(until([&] { return std::ranges::any_of(frames(label), loud); })) << "pw-play never heard";
    for (const auto& f : frames(label)) {
      EXPECT_EQ(f.rate, 48000u) << "the graph's rate, not the one asked for";
      EXPECT_EQ(f.channels, 2);
      EXPECT_FALSE(f.samples.empty());
      EXPECT_EQ(f.samples.size() % 2, 0u);
      EXPECT_LT(pcm_support::peak(f.samples), int(0.3 * 32767));
    }
  }

  ASSERT_EQ(said("stop_system_tap"), "ok: null");
  const size_t at_stop = frames_sent();
  // The graph runs on, as our own silent stream's cycles show: no frame follows.
  pipewire_support::OwnPlayer witness(0.0f);
  ASSERT_TRUE(until([&] { return witness.cycles() >= 50; })) << "the graph stopped";
  EXPECT_EQ(frames_sent(), at_stop);
}

TEST_F(TapOnPipeWire, LeavesOurOwnStreamOut) {
  pipewire_support::OwnPlayer own(0.5f);
  ASSERT_TRUE(until([&] { return own.cycles() >= 20; })) << "our own stream never played";
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  // A second of audio while only our stream plays.
  auto heard = [&] {
    size_t samples = 0;
    for (const auto& f : frames("main")) samples += f.samples.size();
    return samples >= 48000 * 2;
  };
  ASSERT_TRUE(until(heard)) << "the tap sent too little";
  ASSERT_GE(own.cycles(), 20u);
  for (const auto& f : frames("main")) ASSERT_LE(pcm_support::peak(f.samples), kSilence) << "our own stream was heard";

  // The same tap hears another program over ours, and only it.
  shell_.backend->clear_sent();
  const auto player = play(0.25, "over-ours");
  ASSERT_TRUE(until([&] { return std::ranges::any_of(frames("main"), loud); })) << "pw-play never heard";
  for (const auto& f : frames("main")) EXPECT_LT(pcm_support::peak(f.samples), int(0.3 * 32767));
}

TEST_F(TapOnPipeWire, AStopSentRightAfterAStartLeavesNoTapRunning) {
  const auto player = play(0.25, "pairs");
  ASSERT_TRUE(listed(player->pid())) << "pw-play never listed";
  // Its cycles show the graph running on after each pair.
  pipewire_support::OwnPlayer witness(0.0f);
  for (int pair = 0; pair < 100; ++pair) {
    SCOPED_TRACE(pair);
    auto start = testing_support::start_call(*shell_.app, "start_system_tap", {{"sampleRate", 16000}});
    auto stop = testing_support::start_call(*shell_.app, "stop_system_tap");
    auto stopped = testing_support::await_call(*shell_.app, std::move(stop));
    const size_t at_stop = frames_sent();
    auto started = testing_support::await_call(*shell_.app, std::move(start));
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started.value().json.is_null());
    ASSERT_FALSE(tap_running());
    ASSERT_EQ(frames_sent(), at_stop);
    // Now and then, and after the last pair, the graph runs on long enough
    // for a tap left running to fill a chunk of pw-play's sound.
    if (pair % 10 == 9) {
      ASSERT_TRUE(witness.wait_cycles(6)) << "the graph stopped";
      ASSERT_EQ(frames_sent(), at_stop);
    }
  }
}

// A stop that comes while the daemon still sets the tap's stream up, whether
// it is sent once the start has answered or right behind it.
TEST_F(TapOnPipeWire, QuickStartsAndStopsLeaveNoDescriptorBehind) {
  const auto player = play(0.25, "quick");
  ASSERT_TRUE(listed(player->pid())) << "pw-play never listed";
  // A tap that ran: the connection, its threads and what the graph makes on
  // first use are there from now on.
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_TRUE(until([&] { return frames_sent() > 0; })) << "the tap never sent a frame";
  ASSERT_EQ(said("stop_system_tap"), "ok: null");
  for (const bool back_to_back : {false, true}) {
    SCOPED_TRACE(back_to_back ? "sent back to back" : "answered one by one");
    const auto before = pipewire_support::descriptors();
    for (int pair = 0; pair < 100; ++pair) {
      SCOPED_TRACE(pair);
      if (back_to_back) {
        auto start = testing_support::start_call(*shell_.app, "start_system_tap", {{"sampleRate", 16000}});
        auto stop = testing_support::start_call(*shell_.app, "stop_system_tap");
        auto stopped = testing_support::await_call(*shell_.app, std::move(stop));
        auto started = testing_support::await_call(*shell_.app, std::move(start));
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(stopped.ok()) << stopped.error();
      } else {
        ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
        ASSERT_EQ(said("stop_system_tap"), "ok: null");
      }
      ASSERT_FALSE(tap_running());
    }
    const auto after = pipewire_support::back_to(before);
    EXPECT_EQ(after.kinds, before.kinds) << "open " << before.open << " before, " << after.open << " after";
  }
}

TEST_F(TapOnPipeWire, AfterTheSoundServerRestartsUnderATapTheListAndANewStartWorkAgain) {
  {
    const auto before = play(0.25, "before");
    ASSERT_TRUE(listed(before->pid())) << "pw-play never listed";
    ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
    ASSERT_TRUE(until([&] { return std::ranges::any_of(frames("main"), loud); })) << "pw-play never heard";
    ASSERT_TRUE(pipewire_support::restart_sound_server());
  }
  shell_.backend->clear_sent();
  const auto after = play(0.25, "after");
  ASSERT_GT(after->pid(), 0);
  auto listed_now = [&] {
    auto a = testing_support::call(*shell_.app, "list_audio_processes");
    return a.ok() &&
           std::ranges::any_of(a.value().json, [&](const tk::Json& p) { return p.at("pid") == after->pid(); });
  };
  EXPECT_TRUE(until(listed_now)) << "the new daemon's player never listed";
  // The new start replaces the tap of the daemon that went away.
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  EXPECT_TRUE(until([&] { return std::ranges::any_of(frames("main"), loud); })) << "the new start heard nothing";
  EXPECT_EQ(probed(), "ok: true");
}

TEST_F(TapOnPipeWire, ProbeHearsTheGraphAndTheListingShowsThePlayer) {
  const auto player = play(0.25, "listed");
  ASSERT_GT(player->pid(), 0);
  EXPECT_EQ(probed(), "ok: true");
  const auto entry = listed(player->pid());
  ASSERT_TRUE(entry) << "pw-play never listed";
  EXPECT_EQ(entry->at("running_input"), false);
  EXPECT_EQ(entry->at("bundle_id"), "");
}

}  // namespace

int main(int argc, char** argv) {
  // A home of our own, so no configuration of the real one is read.
  auto home = velk::ScratchDir::make("velk-tap-pipewire-home-");
  if (!home) return 2;
  ::setenv("HOME", home.value().path().c_str(), 1);
  g_fixture = pipewire_support::use_fixture();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
