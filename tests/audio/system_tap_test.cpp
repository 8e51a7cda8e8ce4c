// The meeting tap's commands: starts and stops that meet, the probe, the
// frames the windows get, and the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_support.h"
#include "clock_support.h"

namespace {

using namespace audio_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SystemTapCommands : public Scene {};

TEST_F(SystemTapCommands, AStopWithNoTapAnswersNullAndSaysNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sa::calls().empty());
}

TEST_F(SystemTapCommands, TwoStartsLeaveOneTapTheFirstEndedBeforeTheSecondBegins) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  const auto out = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_THAT(out[2], HasSubstr("[system tap] tap finished: 0 frames emitted"));
  EXPECT_THAT(out[3], HasSubstr("[system tap] tap 101 negotiated"));
  const auto calls = sa::calls();
  const auto destroyed = std::find(calls.begin(), calls.end(), "destroy_process_tap(100)");
  const auto created = std::find(calls.begin(), calls.end(), "create_process_tap(excluding [11], Velk system tap)");
  ASSERT_NE(destroyed, calls.end());
  EXPECT_LT(std::find(created + 1, calls.end(), "create_process_tap(excluding [11], Velk system tap)"), calls.end());
  EXPECT_GT(std::find(created + 1, calls.end(), "create_process_tap(excluding [11], Velk system tap)"), destroyed);
  EXPECT_TRUE(tap_running());
  // One tap, its aggregate device, its IO proc, its IO thread-less device and its emitter.
  EXPECT_EQ(sa::live_objects(), 4u);
}

TEST_F(SystemTapCommands, AStopWhileAStartIsUnderWayWins) {
  sa::hold("tap_format");
  auto start = start_call("start_system_tap", {{"sampleRate", 16000}});
  ASSERT_TRUE(sa::await_held());
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  // The start goes on as soon as it is let go.
  testing::internal::CaptureStdout();
  sa::release_hold();
  auto answer = finish(std::move(start));
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().json.is_null());
  EXPECT_FALSE(tap_running());
  EXPECT_EQ(sa::live_objects(), 0u);
  EXPECT_THAT(out, HasSubstr("[system tap] started:"));
  EXPECT_THAT(out, HasSubstr("[system tap] tap finished:"));
  const auto calls = sa::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "destroy_process_tap(100)");
}

TEST_F(SystemTapCommands, AStartStillQueuedWhenTheExitStopsTheTapLeavesNone) {
  sa::set_io_script({sa::sine_interleaved(2, 4800)});
  HeldWorkers workers(shell.app->runtime());
  ASSERT_TRUE(workers.held());
  auto start = start_call("start_system_tap", {{"sampleRate", 16000}});
  // The start has reached the dispatcher; its work has not begun.
  hub::run(*shell.app, {hub::Slot::StopTap});
  workers.let_go();
  auto answer = finish(std::move(start));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().json.is_null());
  EXPECT_FALSE(tap_running());
  EXPECT_EQ(sa::live_objects(), 0u);
  EXPECT_EQ(frames_sent(), 0u);
}

// Where a start is held while a stop sent after it runs: nowhere (the two run
// as they may), before any of its work (its task waits for a worker), or at
// one of its steps.
const std::vector<std::string> kStartHolds = {
    "",
    "queued",
    "process_list",
    "create_process_tap",
    "tap_uid",
    "tap_format",
    "default_output_device",
    "device_uid",
    "create_aggregate_device",
    "create_io_proc",
    "device_start",
    "start_thread",
};

TEST_F(SystemTapCommands, AStopSentRightAfterAStartLeavesNoTapWhereverTheStartIsHeld) {
  for (int pair = 0; pair < 1000; ++pair) {
    const std::string& hold = kStartHolds[size_t(pair) % kStartHolds.size()];
    SCOPED_TRACE(fmt::format("pair {}, start held at \"{}\"", pair, hold));
    // A started device plays one whole chunk: a tap left running sends frames.
    sa::set_io_script({sa::sine_interleaved(2, 4800)});
    std::optional<HeldWorkers> workers;
    if (hold == "queued") {
      workers.emplace(shell.app->runtime());
      ASSERT_TRUE(workers->held());
    } else if (!hold.empty()) {
      sa::hold(hold);
    }
    auto start = start_call("start_system_tap", {{"sampleRate", 16000}});
    const bool at_a_step = !hold.empty() && hold != "queued";
    if (at_a_step) {
      ASSERT_TRUE(sa::await_held());
    }
    auto stop = start_call("stop_system_tap");
    if (workers) workers->let_go();
    // A start held at a step does not keep the stop from answering.
    auto stopped = finish(std::move(stop));
    const size_t at_stop = frames_sent();
    sa::release_hold();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(stopped.value().json.is_null());
    auto started = finish(std::move(start));
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started.value().json.is_null());
    ASSERT_FALSE(tap_running());
    ASSERT_EQ(sa::live_objects(), 0u);
    // Nothing of the start's tap is left to send a frame after the stop's answer.
    ASSERT_EQ(frames_sent(), at_stop);
  }
}

TEST_F(SystemTapCommands, AStartSentRightAfterAStopKeepsItsTap) {
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  for (int pair = 0; pair < 200; ++pair) {
    SCOPED_TRACE(pair);
    // Both wait for a worker, then run side by side.
    HeldWorkers workers(shell.app->runtime());
    ASSERT_TRUE(workers.held());
    auto stop = start_call("stop_system_tap");
    auto start = start_call("start_system_tap", {{"sampleRate", 16000}});
    workers.let_go();
    auto stopped = finish(std::move(stop));
    auto started = finish(std::move(start));
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(tap_running());
    // The tap, its aggregate device, its IO proc and its emitter.
    ASSERT_EQ(sa::live_objects(), 4u);
  }
}

TEST_F(SystemTapCommands, AStartAfterAStopKeepsItsTap) {
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  EXPECT_TRUE(tap_running());
}

TEST_F(SystemTapCommands, AFailedRestartLeavesNoTap) {
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  sa::fail("device_start", platform::audio::kErrParam);
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "Could not start the tap (-50 ('\?\?\?\?')).");
  EXPECT_FALSE(tap_running());
  EXPECT_EQ(sa::live_objects(), 0u);
}

// Where a later start fails while an earlier one is held at the device's
// start: at any step after its description it has ended the earlier start, so
// no tap is left; refused at its description it has ended nothing.
struct LaterStartFailure {
  const char* step;  // a call the stand-in can fail, "start_thread", or "description"
  bool earlier_runs;
};

TEST_F(SystemTapCommands, ALaterStartThatFailsLeavesNoTapOfAnEarlierOneStillUnderWay) {
  const std::vector<LaterStartFailure> cases = {
      {"create_process_tap", false}, {"tap_uid", false},
      {"tap_format", false},         {"default_output_device", false},
      {"device_uid", false},         {"create_aggregate_device", false},
      {"create_io_proc", false},     {"device_start", false},
      {"start_thread", false},       {"description", true},
  };
  // Makes the step fail (true) or succeed again (false).
  auto fault = [](const std::string& step, bool on) {
    if (step == "start_thread")
      sa::fail_thread(on ? "no thread left" : "");
    else if (step == "description")
      sa::set_processes(on ? std::vector<sa::Process>{}
                           : std::vector<sa::Process>{{.id = kOwnObject, .pid = int32_t(::getpid())}});
    else
      sa::fail(step, on ? platform::audio::kErrParam : 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    sa::reset();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    shell.backend->clear_sent();
    // A started device plays one whole chunk: a tap left running sends frames.
    sa::set_io_script({sa::sine_interleaved(2, 4800)});
    sa::hold("device_start");
    auto earlier = start_call("start_system_tap", {{"sampleRate", 16000}});
    ASSERT_TRUE(sa::await_held());
    fault(c.step, true);
    auto later = call("start_system_tap", {{"sampleRate", 16000}});
    fault(c.step, false);
    ASSERT_FALSE(later.ok());
    EXPECT_THAT(later.error(), ::testing::StartsWith("Could not"));
    sa::release_hold();
    auto answer = finish(std::move(earlier));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer.value().json.is_null());
    if (!c.earlier_runs) {
      EXPECT_FALSE(tap_running());
      EXPECT_EQ(sa::live_objects(), 0u);
      EXPECT_EQ(frames_sent(), 0u);
      continue;
    }
    EXPECT_TRUE(tap_running());
    ASSERT_TRUE(sa::await_script_played());
    EXPECT_EQ(said("stop_system_tap"), "ok: null");
    EXPECT_GT(frames_sent(), 0u);
  }
}

TEST_F(SystemTapCommands, ARefusedDescriptionLeavesTheRunningTapAlone) {
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  sa::set_processes({});
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}),
            "Could not resolve Velk's own audio process. A system tap that cannot exclude us would transcribe our own "
            "speech as a meeting participant, so it is not started.");
  EXPECT_TRUE(tap_running());
}

TEST_F(SystemTapCommands, FramesReachEveryWindowAtTheTapsRate) {
  sa::set_io_script({sa::sine_interleaved(2, 4800), sa::sine_interleaved(2, 2400, 4800)});
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_TRUE(sa::await_script_played());
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  const auto got = frames();
  // A whole chunk, then the half left at the stop.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].samples.size(), 9600u);
  EXPECT_EQ(got[1].samples.size(), 4800u);
  for (const auto& f : got) {
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2u);
  }
  // Frame 1, channel 1: sin(1/8 + 1).
  EXPECT_EQ(got[0].samples[3], int16_t(float(std::sin(1.0 / 8 + 1)) * 32767.0f));
  for (const char* label : {"notch", "pet", "entry"}) EXPECT_EQ(frames(label).size(), 2u) << label;
}

TEST_F(SystemTapCommands, AFrameThatCannotBeSentIsSaidAndTheTapGoesOn) {
  sa::set_io_script({sa::sine_interleaved(2, 4800), sa::sine_interleaved(2, 4800)});
  shell.backend->fail_next("emit", "the page is gone");
  // The emitter may send the first chunk before the start's answer is read.
  testing::internal::CaptureStderr();
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_TRUE(sa::await_script_played());
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[system tap] could not reach the webview: the page is gone\n");
  // One window missed the first chunk; the second reached all four.
  EXPECT_EQ(frames_sent(), 7u);
}

TEST_F(SystemTapCommands, TheRequestedRateMustBeAnUnsigned32BitNumber) {
  for (const tk::Json& rate : {tk::Json(-1), tk::Json(4294967296LL), tk::Json(1.5), tk::Json("16000")}) {
    SCOPED_TRACE(rate.dump());
    auto a = call("start_system_tap", {{"sampleRate", rate}});
    EXPECT_FALSE(a.ok());
    EXPECT_THAT(a.error(), HasSubstr("sampleRate"));
  }
  EXPECT_FALSE(call("start_system_tap").ok());
  EXPECT_TRUE(sa::calls().empty());
}

TEST_F(SystemTapCommands, TheExitStopsTheTap) {
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  hub::run(*shell.app, {hub::Slot::StopTap});
  EXPECT_FALSE(tap_running());
  EXPECT_EQ(sa::live_objects(), 0u);
}

struct Probe {
  const char* name;
  std::optional<velk::Clock::duration> callback_at;  // none: no IO at all
  bool heard;
  // When it answered, on the clock: a probe that hears a callback does not
  // wait out the 1.5 s. (A woken probe may be slower to leave its wait than
  // the emitter, so the clock can run a few steps past the answer.)
  velk::Clock::duration at_least;
  velk::Clock::duration below;
};

TEST_F(SystemTapCommands, TheProbeAnswersWhetherAnIOCycleCameWithinASecondAndAHalf) {
  const std::vector<Probe> cases = {
      {"no IO at all", std::nullopt, false, 1500ms, velk::Clock::duration::max()},
      {"a callback at once", 0ms, true, 0ms, 1500ms},
      {"a callback after 0.2 s", 200ms, true, 200ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sa::reset();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    if (c.callback_at) sa::set_io_script({sa::sine_interleaved(2, 480)}, sa::Feed::OneAtATime);
    const auto from = clock->now();
    // Moves the clock on by 10 ms while both the probe and the emitter wait,
    // and plays the callback once its time has come. Once the probe has
    // answered it waits no more, and the clock stands still.
    const size_t idle = clock->waiting();
    std::atomic<bool> answered{false};
    std::thread ticker([&] {
      bool played = false;
      while (!answered) {
        if (clock->waiting() < idle + 2) {
          std::this_thread::sleep_for(50us);
          continue;
        }
        if (c.callback_at && !played && clock->now() - from >= *c.callback_at) played = sa::io_step();
        const auto begun = clock->waits_begun();
        clock->advance(10ms);
        // Until the emitter waits again: those the time woke have left their waits.
        while (!answered && clock->waits_begun() == begun) std::this_thread::sleep_for(50us);
      }
    });
    auto answer = call("probe_system_audio");
    answered = true;
    ticker.join();
    const auto took = clock->now() - from;
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value().json, c.heard);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(sa::live_objects(), 0u);
    const auto calls = sa::calls();
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_EQ(calls[8], "start_thread(velk-tap-audio grant probe)");
    EXPECT_EQ(calls[12], "destroy_process_tap(100)");
  }
}

// Its clock held still, the probe never reaches its 1.5 s however long the
// first callback takes in real time, and hears it once it comes: what it
// answers depends on the callback, not on how fast the machine is.
TEST_F(SystemTapCommands, AProbeWhoseClockStandsStillHearsTheFirstCallbackWhenItComes) {
  sa::set_io_script({sa::sine_interleaved(2, 480)}, sa::Feed::OneAtATime);
  const auto from = clock->now();
  const size_t idle = clock->waiting();
  auto answer = start_call("probe_system_audio");
  // The callback plays once the probe and its emitter both wait: a probe that
  // looks only as its time passes has already looked, and not again.
  ASSERT_TRUE(testing_support::eventually([&] { return clock->waiting() >= idle + 2; }));
  ASSERT_TRUE(sa::io_step());
  tk::Answer probed = [&] {
    clock_support::Standstill still(*clock, testing_support::kEventBound / 2);
    return finish(std::move(answer));
  }();
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed.value().json, true);
  const auto moved = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - from);
  EXPECT_EQ(moved.count(), 0) << "the probe looked at the cycles only as its time passed";
  EXPECT_EQ(sa::live_objects(), 0u);
}

TEST_F(SystemTapCommands, AProbeBesideTheMeetingTapLeavesItRunning) {
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  sa::fail("create_process_tap", platform::audio::kErrParam);
  EXPECT_THAT(said("probe_system_audio"), HasSubstr("Could not create the audio tap (-50"));
  sa::fail("create_process_tap", 0);
  clock->set_auto_advance(true);
  EXPECT_EQ(said("probe_system_audio"), "ok: false");
  EXPECT_TRUE(tap_running());
}

}  // namespace
