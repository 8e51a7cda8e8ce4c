// What the IO block and the emitter make of a tap's formats and callbacks,
// seen through the command path: the frames the windows get and the lines
// the tap prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/tap_ring.h"
#include "audio_support.h"

namespace {

using namespace audio_support;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// NaN is tested first because clamp lets it through and its conversion to an integer is undefined.
// The cast cuts towards zero: 0.5 gives 16383.5 and so 16383, and -0.00001 gives 0. The lowest
// result is -32767, not -32768.
int16_t expected(float sample) { return std::isnan(sample) ? 0 : int16_t(std::clamp(sample, -1.0f, 1.0f) * 32767.0f); }

// What the numbered samples `numbers` (times `scale`) become.
std::vector<int16_t> converted(std::vector<size_t> numbers, float scale) {
  std::vector<int16_t> out;
  // The product is taken in float, as numbered() takes it, so both round alike and the results can
  // be compared exactly.
  for (size_t n : numbers) out.push_back(expected(float(n) * scale));
  return out;
}

sa::Buffer interleaved(uint32_t channels, std::vector<float> samples) { return {channels, std::move(samples)}; }
// `samples` counts across all channels, not frames: 24 samples on 12 channels are two frames.
// `from` moves the first number on, so that several buffers can hold values that tell them apart.
sa::Buffer numbered(uint32_t channels, size_t samples, float scale = 1e-5f, size_t from = 0) {
  sa::Buffer b{channels, {}};
  for (size_t i = 0; i < samples; ++i) b.samples.push_back(float(from + i) * scale);
  return b;
}

// A frame as the table expects it: its channels and size.
struct Shape {
  uint16_t channels;
  size_t samples;
  bool operator==(const Shape&) const = default;
};
// GoogleTest finds this by argument lookup and uses it to print the shapes when a comparison
// fails.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.channels << " ch x " << s.samples; }

// `rate` and `channels` make the format the tap reports; the buffers in `script` carry their own
// channel counts, which may differ from it. The summary is matched as a substring, so a case may
// leave out the counts it does not care about.
struct IoCase {
  const char* name;
  double rate;
  uint32_t channels;
  std::vector<sa::Callback> script;
  std::vector<Shape> frames;
  const char* summary;  // its tail, from the frame count on
  // Compared with the start of the first frame only; left empty, the check is skipped.
  std::vector<int16_t> first_samples = {};
};

class TapIo : public Scene {
 protected:
  // Starts the meeting tap on `format`, plays the script, stops; the frames
  // the main window got and what the tap printed.
  std::vector<Frame> run(const platform::audio::StreamFormat& format, std::vector<sa::Callback> script,
                         std::string* out) {
    sa::reset();
    sa::set_processes({{.id = kOwnObject, .pid = int32_t(::getpid())}});
    shell.backend->clear_sent();
    sa::set_tap_format(format);
    // Noted before the move below, after which the script can no longer tell.
    const bool any = !script.empty();
    if (any) {
      sa::set_io_script(std::move(script));
    }
    // Begun before the start, because the negotiated line is printed there and the summary only at
    // the stop; callers look for both in one text.
    testing::internal::CaptureStdout();
    EXPECT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
    if (any) {
      // Stopping earlier could cut the script short and change the counts of cycles and frames.
      EXPECT_TRUE(sa::await_script_played());
    }
    // The stop sends what is left in the ring as a last, shorter frame, so the frames are read
    // only after its answer.
    EXPECT_EQ(said("stop_system_tap"), "ok: null");
    *out = testing::internal::GetCapturedStdout();
    return frames();
  }
};

TEST_F(TapIo, CallbacksBecomeChunksOfOneLayout) {
  const size_t ring = audio::kRingSamples;
  std::vector<sa::Callback> ten;
  ten.emplace_back();
  // One callback of ten single-channel buffers. Buffer c holds the numbers from c * 100 to c * 100
  // + 79, so no two share a value, and the scale keeps the largest, 0.979, below the clamp.
  for (uint32_t c = 0; c < 10; ++c) ten.back().push_back(numbered(1, 80, 1e-3f, c * 100));
  // A full chunk is a tenth of a second: 4,800 frames at 48 kHz, or 9,600 stereo samples, and 8
  // frames at 80 Hz. At 5 Hz that tenth comes to no whole frame, and nothing is emitted. In the
  // odd size case 30 bytes hold three whole frames of two 4-byte samples, hence 6 samples. Of
  // twelve channels the first eight are kept, so the second frame starts at number 12.
  const std::vector<IoCase> cases = {
      {"samples out of range and not numbers",
       80,
       1,
       {{interleaved(1, {kNaN, kInf, -kInf, 1.5f, 1.0f, -1.0f, 0.5f, -0.00001f})}},
       {{1, 8}},
       "1 frames emitted, 1 IO cycles, 0 overruns, peak 1.0000",
       {0, 32767, -32767, 32767, 32767, -32767, 16383, 0}},
      {"a sample that is not a number leaves the peak",
       80,
       1,
       {{interleaved(1, {kNaN, 0.25f, kNaN, -0.5f, 0, 0, 0, 0})}},
       {{1, 8}},
       "1 frames emitted, 1 IO cycles, 0 overruns, peak 0.5000",
       {0, 8191, 0, -16383}},
      {"an empty buffer list is not counted", 48000, 2, {{}}, {}, "0 frames emitted, 0 IO cycles, 0 overruns"},
      {"a buffer without data is counted and nothing else",
       48000,
       2,
       {{sa::Buffer{2, {}, true, 4096}}},
       {},
       "0 frames emitted, 1 IO cycles, 0 overruns"},
      {"one of the per-channel buffers without data",
       48000,
       2,
       {{numbered(1, 64), sa::Buffer{1, {}, true, 256}, numbered(1, 64)}},
       {},
       "0 frames emitted, 1 IO cycles, 0 overruns"},
      {"per-channel buffers of 512 and 480 give 480 frames",
       48000,
       2,
       {{numbered(1, 512), numbered(1, 480)}},
       {{2, 960}},
       "1 frames emitted, 1 IO cycles, 0 overruns"},
      {"ten buffers use the first eight",
       800,
       2,
       ten,
       {{8, 640}},
       "1 frames emitted, 1 IO cycles, 0 overruns",
       // Frame 0 of channels 0..7: sample 0 of each buffer.
       converted({0, 100, 200, 300, 400, 500, 600, 700}, 1e-3f)},
      {"an odd size is cut to whole frames",
       48000,
       2,
       {{sa::Buffer{2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, false, 30}}},
       {{2, 6}},
       "1 frames emitted, 1 IO cycles, 0 overruns"},
      {"twelve interleaved channels keep the first eight",
       48000,
       2,
       {{numbered(12, 24, 1e-2f)}},
       {{8, 16}},
       "1 frames emitted, 1 IO cycles, 0 overruns",
       converted({0, 1, 2, 3, 4, 5, 6, 7, 12, 13}, 1e-2f)},
      {"no channels count as one", 48000, 2, {{numbered(0, 5)}}, {{1, 5}}, "1 frames emitted, 1 IO cycles"},
      {"a buffer larger than the ring is dropped, the next kept",
       48000,
       1,
       {{numbered(1, ring + 1)}, {numbered(1, 10)}},
       {{1, 10}},
       "1 frames emitted, 2 IO cycles, 1 overruns"},
      {"a whole chunk, then the half left at the stop",
       48000,
       2,
       {sa::sine_interleaved(2, 7200)},
       {{2, 9600}, {2, 4800}},
       "2 frames emitted, 1 IO cycles, 0 overruns"},
      {"a chunk of 192 kHz and 8 channels holds 96,000 samples",
       192000,
       8,
       {sa::sine_interleaved(8, 15000)},
       {{8, 96000}, {8, 24000}},
       "2 frames emitted"},
      {"a change of layout ends the chunk",
       48000,
       2,
       {sa::sine_interleaved(2, 100), sa::sine_interleaved(1, 50), sa::sine_per_channel(2, 4800)},
       {{2, 200}, {1, 50}, {2, 9600}},
       "3 frames emitted, 3 IO cycles, 0 overruns"},
      {"a rate under 10 Hz never emits", 5, 2, {sa::sine_interleaved(2, 100)}, {}, "0 frames emitted, 1 IO cycles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const auto got = run(sa::float_format(c.rate, c.channels), c.script, &out);
    std::vector<Shape> shapes;
    for (const auto& f : got) shapes.push_back({f.channels, f.samples.size()});
    EXPECT_THAT(shapes, ElementsAreArray(c.frames));
    EXPECT_THAT(out, HasSubstr("[system tap] tap finished: " + std::string(c.summary)));
    // A case whose frames failed to come has already been reported above; the guard keeps got[0]
    // from being read then.
    if (!c.first_samples.empty() && !got.empty()) {
      // Cut to the shorter of the two, so that a short frame fails the comparison instead of being
      // read past its end.
      const std::vector<int16_t> head(
          got[0].samples.begin(),
          got[0].samples.begin() + long(std::min(got[0].samples.size(), c.first_samples.size())));
      EXPECT_THAT(head, ElementsAreArray(c.first_samples));
    }
  }
}

TEST_F(TapIo, ABurstThatFillsTheRingDropsWholeCallbacksAndOverwritesNothing) {
  // At a rate this high a chunk is never full while the tap runs: the ring
  // fills, and the stop drains it in chunks of 96,000 samples.
  std::vector<sa::Callback> burst;
  // Each callback is 50,000 stereo frames, 100,000 samples, and goes on with the wave where the
  // one before ended. Five fit in the ring; the sixth is the overrun.
  for (size_t j = 0; j < 6; ++j) burst.push_back(sa::sine_interleaved(2, 50'000, j * 50'000));
  std::string out;
  const auto got = run(sa::float_format(1e12, 2), burst, &out);
  // The rate is clamped to the largest 32-bit number, whose tenth of a second is over 429 million
  // frames, far more than the ring holds.
  EXPECT_THAT(out, HasSubstr("tap 100 negotiated 4294967295 Hz, 2 ch"));
  EXPECT_THAT(out, HasSubstr("6 frames emitted, 6 IO cycles, 1 overruns"));
  std::vector<int16_t> all;
  for (const auto& f : got) {
    EXPECT_EQ(f.channels, 2u);
    all.insert(all.end(), f.samples.begin(), f.samples.end());
  }
  // The 500,000 kept samples make five chunks of 96,000 and a last one of 20,000. An ASSERT, since
  // got[0] and got[5] are read next.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].samples.size(), 96'000u);
  EXPECT_EQ(got[5].samples.size(), 20'000u);
  // The first five callbacks, in order, whole.
  ASSERT_EQ(all.size(), 500'000u);
  // The same wave made in one piece: a sample lost, repeated or overwritten by the sixth callback
  // would show as a difference.
  const auto wave = sa::sine_interleaved(2, 250'000)[0].samples;
  for (size_t i = 0; i < all.size(); ++i) {
    // Stops at the first difference, as one lost sample could otherwise report hundreds of
    // thousands.
    if (all[i] != expected(wave[i])) {
      ADD_FAILURE() << "sample " << i;
      break;
    }
  }
}

TEST_F(TapIo, FormatsAreClampedToARateAndChannelsThatCanBeUsed) {
  struct FormatCase {
    double rate;
    uint32_t channels;
    const char* negotiated;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rates end up between 1 and 4294967295, NaN going to 1, and are rounded: 44099.5 gives 44100.
  // Channels end up between 1 and 8.
  const std::vector<FormatCase> cases = {
      {nan, 2, "1 Hz, 2 ch"},
      {inf, 2, "4294967295 Hz, 2 ch"},
      {-inf, 2, "1 Hz, 2 ch"},
      {0, 2, "1 Hz, 2 ch"},
      {5, 2, "5 Hz, 2 ch"},
      {44099.5, 2, "44100 Hz, 2 ch"},
      {1e12, 2, "4294967295 Hz, 2 ch"},
      {-3, 2, "1 Hz, 2 ch"},
      {48000, 0, "48000 Hz, 1 ch"},
      {48000, 12, "48000 Hz, 8 ch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.negotiated);
    std::string out;
    // No callbacks are needed: the format is settled and printed during the start.
    run(sa::float_format(c.rate, c.channels), {}, &out);
    EXPECT_THAT(out, HasSubstr(std::string("[system tap] tap 100 negotiated ") + c.negotiated +
                               ", 32 bits, format "
                               "'lpcm', flags 0x9\n"));
  }
}

TEST_F(TapIo, NoIOCycleWithinTwoSecondsIsSaidOnce) {
  // Counted before the start, so that the emitter's first wait is sure to be among those awaited
  // below.
  const auto begun = clock->waits_begun();
  ASSERT_EQ(said("start_system_tap", {{"sampleRate", 16000}}), "ok: null");
  ASSERT_TRUE(clock->await_waits(begun + 1));
  testing::internal::CaptureStderr();
  // Ten milliseconds short of the two seconds. The wait begun after it shows that the emitter has
  // woken, looked and found nothing to say, so the capture can be closed.
  clock->advance(1990ms);
  ASSERT_TRUE(clock->await_waits(begun + 2));
  const auto early = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  clock->advance(10ms);
  ASSERT_TRUE(clock->await_waits(begun + 3));
  // Far past the limit again: a warning repeated on each wake would appear twice in the text
  // compared below.
  clock->advance(5s);
  ASSERT_TRUE(clock->await_waits(begun + 4));
  testing::internal::CaptureStdout();
  EXPECT_EQ(said("stop_system_tap"), "ok: null");
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(early, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[system tap] no IO cycles after 2s. The tap was created and started, so this is almost certainly the "
            "missing System Audio Recording grant \u2014 an ad-hoc build cannot hold it. The session will record "
            "silence on this leg.\n");
  // The capture began after the start, so the summary stands alone and can be compared whole.
  EXPECT_EQ(out, "[system tap] tap finished: 0 frames emitted, 0 IO cycles, 0 overruns, peak 0.0000\n");
}

TEST_F(TapIo, AnEmitterThatThrowsIsSaidAtTheJoin) {
  sa::set_io_script({sa::sine_interleaved(2, 4800)});
  auto description = audio::process_tap::system_tap_description();
  ASSERT_TRUE(description.ok());
  // Started directly and not by command, as the command offers no way to pass in a sink that
  // throws.
  auto tap = audio::process_tap::TapStream::start(
      description.value(), "throwing", [](audio::TapFrame) { throw std::runtime_error("sink"); }, clock);
  ASSERT_TRUE(tap.ok()) << tap.error();
  ASSERT_TRUE(sa::await_script_played());
  // The script has played, so the sink may have thrown already. The line must still land in this
  // capture, which opens just before the stream is destroyed at the end of the block below and its
  // emitter joined.
  testing::internal::CaptureStderr();
  { auto gone = std::move(tap).value(); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[throwing] the tap's emitter thread panicked\n");
  EXPECT_EQ(sa::live_objects(), 0u);
}

// The ring alone: more changes of layout than the emitter has reached.
TEST(TapRingLayouts, AChangeOfLayoutPastTheQueueIsAnOverrun) {
  audio::TapRing ring(2);
  const float samples[2] = {0.5f, 0.25f};
  // One frame each, 4 and 8 bytes, so it is the queue of layouts that fills and not the room for
  // samples.
  const platform::audio::AudioBuffer mono{1, 4, samples};
  const platform::audio::AudioBuffer stereo{2, 8, samples};
  // Mono and stereo take turns, so each callback changes the layout, and no emitter runs to take
  // any change off the queue.
  for (uint64_t i = 0; i < audio::kLayoutChanges; ++i) ring.on_io({i % 2 == 0 ? &mono : &stereo, 1});
  EXPECT_EQ(ring.overruns(), 0u);
  ring.on_io({audio::kLayoutChanges % 2 == 0 ? &mono : &stereo, 1});
  EXPECT_EQ(ring.overruns(), 1u);
  // A callback of the layout already in place still fits.
  ring.on_io({audio::kLayoutChanges % 2 == 0 ? &stereo : &mono, 1});
  EXPECT_EQ(ring.overruns(), 1u);
  // Dropped callbacks count as cycles too: the two extra are the overrun and the one that fitted
  // after it.
  EXPECT_EQ(ring.io_cycles(), audio::kLayoutChanges + 2);
}

}  // namespace
