// Starting and tearing down the meeting tap through the command path, checked
// against the hardware's call log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_support.h"

namespace {

using namespace audio_support;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The fake hardware logs calls as text and the tests compare whole lines, so a changed name, id or
// exclusion list fails them.
const std::string kCreate = "create_process_tap(excluding [11], Velk system tap)";
const std::string kAggregate =
    "create_aggregate_device(Velk system tap, main stand-in-speakers, subdevices [stand-in-speakers], taps "
    "[stand-in-tap-100 drift], private, autostart)";
// Ids handed out by one call return in later ones: 100 is the tap, 73 the output device, 200 the
// aggregate device. The order matters, as first(n) cuts this list by position.
const std::vector<std::string> kStarted = {
    kCreate,    "tap_uid(100)",        "tap_format(100)",      "default_output_device(1)",         "device_uid(73)",
    kAggregate, "create_io_proc(200)", "device_start(200, 1)", "start_thread(velk-tap-system tap)"};
// Undoes kStarted from the newest object back to the oldest: the device stops before its IO proc
// goes, and the aggregate device goes before the tap it was built on.
const std::vector<std::string> kTeardown = {"device_stop(200, 1)", "destroy_io_proc(200, 1)",
                                            "destroy_aggregate_device(200)", "destroy_process_tap(100)"};

// The log includes the call that fails, so first(7) ends with create_io_proc itself. n may not
// exceed the nine entries of kStarted.
std::vector<std::string> first(size_t n) { return {kStarted.begin(), kStarted.begin() + long(n)}; }
// Takes its first list by value, so appending leaves kStarted as it was for the next test.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One start that breaks at a chosen call. The step only labels the trace; call is the name under
// which the failure is injected, and calls is the whole log expected, undoing included.
struct StartFailure {
  const char* step;
  const char* call;
  const char* error;
  std::vector<std::string> calls;
};

class TapStart : public Scene {};

// A call that fails has made nothing, so undoing begins with the object before it. When
// create_io_proc fails, only aggregate device 200 and tap 100 are destroyed; when device_start
// fails, the IO proc goes too, but no device_stop is logged. The two cases of step 6 share one
// sentence, and only the log tells them apart.
TEST_F(TapStart, EachFailingStepSaysItsSentenceAndUndoesInReverse) {
  const std::vector<StartFailure> cases = {
      {"1", "create_process_tap",
       "Could not create the audio tap (-50 ('\?\?\?\?')). Tick VelkOS under System Settings \u25b8 Privacy & Security "
       "\u25b8 Audio Recording.",
       first(1)},
      {"2", "tap_uid", "Could not read the tap's UID (-50 ('\?\?\?\?')).",
       plus(first(2), {"destroy_process_tap(100)"})},
      {"3", "tap_format", "Could not read the tap's format (-50 ('\?\?\?\?')).",
       plus(first(3), {"destroy_process_tap(100)"})},
      {"6, the device", "default_output_device", "Could not read the default output device (-50 ('\?\?\?\?')).",
       plus(first(4), {"destroy_process_tap(100)"})},
      {"6, its UID", "device_uid", "Could not read the default output device (-50 ('\?\?\?\?')).",
       plus(first(5), {"destroy_process_tap(100)"})},
      {"7", "create_aggregate_device", "Could not create the tap's aggregate device (-50 ('\?\?\?\?')).",
       plus(first(6), {"destroy_process_tap(100)"})},
      {"9", "create_io_proc", "Could not install the tap's IO proc (-50 ('\?\?\?\?')).",
       plus(first(7), {"destroy_aggregate_device(200)", "destroy_process_tap(100)"})},
      {"10", "device_start", "Could not start the tap (-50 ('\?\?\?\?')).",
       plus(first(8), {"destroy_io_proc(200, 1)", "destroy_aggregate_device(200)", "destroy_process_tap(100)"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each expected list begins at create_process_tap, so the calls of the case before must be
    // gone. The process list is set after the reset and before the start that uses it.
    sa::reset();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    sa::fail(c.call, platform::audio::kErrParam);
    EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), c.error);
    EXPECT_THAT(sa::calls(), ElementsAreArray(c.calls));
    EXPECT_EQ(sa::live_objects(), 0u);
    EXPECT_FALSE(tap_running());
  }
}

// The thread is the last step, so by then the device is running and the full teardown is due,
// device_stop included.
TEST_F(TapStart, AnEmitterThreadThatCannotStartStopsTheDeviceFirst) {
  sa::fail_thread("Resource temporarily unavailable");
  testing::internal::CaptureStdout();
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}),
            "Could not start the tap's emitter thread: Resource temporarily unavailable");
  const auto out = testing::internal::GetCapturedStdout();
  // The failed start_thread call is logged as well, which is why all of kStarted comes before the
  // teardown.
  EXPECT_THAT(sa::calls(), ElementsAreArray(plus(kStarted, kTeardown)));
  EXPECT_EQ(sa::live_objects(), 0u);
  EXPECT_FALSE(tap_running());
  // The format was negotiated, the tap never said it started.
  EXPECT_THAT(out, HasSubstr("[system tap] tap 100 negotiated 48000 Hz, 2 ch, 32 bits, format 'lpcm', flags 0x9\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("started:")));
}

// No audio is scripted here, so the closing summary counts zero frames and cycles. The capture
// spans both commands, because that summary is printed during the stop.
TEST_F(TapStart, ARunningTapIsMadeInOrderAndStoppedInOrder) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  EXPECT_THAT(sa::calls(), ElementsAreArray(kStarted));
  EXPECT_TRUE(tap_running());
  const auto aggregate = sa::last_aggregate();
  EXPECT_EQ(aggregate.name, "Velk system tap");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(aggregate.uid.size(), 36u);
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  const auto out = lines(testing::internal::GetCapturedStdout());
  // The log was not cleared after the start, so it now holds the nine start calls followed by the
  // four of the teardown.
  EXPECT_THAT(sa::calls(), ElementsAreArray(plus(kStarted, kTeardown)));
  EXPECT_EQ(sa::live_objects(), 0u);
  EXPECT_FALSE(tap_running());
  EXPECT_THAT(out, ElementsAreArray(std::vector<std::string>{
                       "[system tap] tap 100 negotiated 48000 Hz, 2 ch, 32 bits, format 'lpcm', flags 0x9",
                       "[system tap] started: the webview asked for 16000 Hz and the tap negotiated 48000 Hz, so the "
                       "webview resamples \u2014 frames go out at the tap's rate.",
                       "[system tap] tap finished: 0 frames emitted, 0 IO cycles, 0 overruns, peak 0.0000"}));
  // Every aggregate device gets a UID of its own.
  const auto earlier = aggregate.uid;
  EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  EXPECT_NE(sa::last_aggregate().uid, earlier);
}

// The stop still answers "ok: null" when a hardware call fails; the failure shows only on stderr,
// under the name of the system function rather than the log's name for it.
TEST_F(TapStart, AFailedTeardownCallIsSaidAndTheLaterOnesStillRun) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"device_stop", "AudioDeviceStop"},
      {"destroy_io_proc", "AudioDeviceDestroyIOProcID"},
      {"destroy_aggregate_device", "AudioHardwareDestroyAggregateDevice"},
      {"destroy_process_tap", "AudioHardwareDestroyProcessTap"},
  };
  for (const auto& [call, step] : cases) {
    SCOPED_TRACE(call);
    sa::reset();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
    // Drops the start's calls, so that the comparison below sees the teardown alone.
    sa::clear_calls();
    // Set only after the start has succeeded, so the failure meets the stop. The code is printed
    // as a number and as its four bytes: 560947818 is 0x216F626A, which reads '!obj'.
    sa::fail(call, platform::audio::kErrBadObject);
    testing::internal::CaptureStderr();
    EXPECT_EQ(said("stop_system_tap"), "ok: null");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("[system tap] {} failed: 560947818 ('!obj')\n", step));
    EXPECT_THAT(sa::calls(), ElementsAreArray(kTeardown));
    EXPECT_FALSE(tap_running());
  }
}

// Three buffers are scripted, but one at a time, so a buffer plays only when io_step is called.
// The first plays before the stop, and the other two are left to show that nothing is delivered
// after it.
TEST_F(TapStart, NoCallbackFollowsTheStop) {
  sa::set_io_script({sa::sine_interleaved(2, 512), sa::sine_interleaved(2, 512), sa::sine_interleaved(2, 512)},
                    sa::Feed::OneAtATime);
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  // Must succeed, or the false answer after the stop would prove nothing.
  ASSERT_TRUE(sa::io_step());
  testing::internal::CaptureStdout();
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  const auto out = testing::internal::GetCapturedStdout();
  // The stop has returned: the script's rest never reaches the block.
  EXPECT_FALSE(sa::io_step());
  EXPECT_EQ(sa::callbacks_played(), 1u);
  // The summary counts the one buffer as emitted, so audio delivered before the stop is not lost
  // by it.
  EXPECT_THAT(out, HasSubstr("1 frames emitted, 1 IO cycles, 0 overruns"));
}

}  // namespace
