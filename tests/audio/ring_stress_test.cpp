// The ring between the IO thread and the emitter under load: numbered
// samples in callbacks of changing layouts, interleaved and per channel,
// across many wraps of the ring. Every sample comes out once, in order, in a
// chunk of its own layout, except the callbacks counted as overruns. CI runs
// this program under ThreadSanitizer (scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "audio/tap_ring.h"
#include "platform/audio_hardware.h"
#include "util/clock.h"

namespace {

using platform::audio::AudioBuffer;

// Sample n carries n mod kModulus, which survives the 16-bit conversion whole.
constexpr uint32_t kModulus = 32'000;
float numbered(uint64_t n) { return (float(n % kModulus) + 0.5f) / 32767.0f; }

struct Written {
  uint64_t first;  // the number of its first sample
  uint64_t samples;
  uint16_t channels;
};

struct Heard {
  int16_t value;
  uint16_t channels;
};

TEST(TapRingStress, NumberedSamplesComeOutOnceInOrderInTheirOwnLayout) {
  audio::TapRing ring(2);
  std::vector<Heard> heard;
  heard.reserve(17 * audio::kRingSamples);
  size_t split_frames = 0;
  const audio::FrameSink sink = [&](audio::TapFrame frame) {
    if (frame.pcm.size() / 2 % frame.channels != 0) ++split_frames;
    for (size_t i = 0; i + 1 < frame.pcm.size(); i += 2) {
      const auto v = int16_t(uint16_t(uint8_t(frame.pcm[i])) | uint16_t(uint8_t(frame.pcm[i + 1])) << 8);
      heard.push_back({v, frame.channels});
    }
  };
  // Chunks of 800 frames: many chunks, many boundaries inside the ring.
  std::thread emitter([&] { audio::emit_frames(ring, 8000, "stress", sink, *velk::real_clock()); });

  std::vector<Written> written;
  uint64_t number = 0;
  uint64_t dropped = 0;
  std::mt19937 random(20261217);
  const uint32_t layouts[] = {1, 2, 2, 3, 8};
  std::vector<float> interleaved(8 * 700);
  std::vector<std::vector<float>> planes(8, std::vector<float>(700));
  // Sixteen wraps of the ring.
  while (number < 16 * audio::kRingSamples) {
    const uint32_t channels = layouts[random() % 5];
    const uint64_t frames = 1 + random() % 700;
    const bool per_channel = channels > 1 && random() % 2 == 0;
    const uint64_t before = ring.overruns();
    if (per_channel) {
      AudioBuffer buffers[8];
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint64_t f = 0; f < frames; ++f) planes[c][f] = numbered(number + f * channels + c);
        buffers[c] = {1, uint32_t(frames * 4), planes[c].data()};
      }
      ring.on_io({buffers, channels});
    } else {
      for (uint64_t i = 0; i < frames * channels; ++i) interleaved[i] = numbered(number + i);
      const AudioBuffer buffer{channels, uint32_t(frames * channels * 4), interleaved.data()};
      ring.on_io({&buffer, 1});
    }
    if (ring.overruns() == before) {
      written.push_back({number, frames * channels, uint16_t(channels)});
      number += frames * channels;
    } else {
      ++dropped;
      // Let the emitter catch up a little before the next callback.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ring.stop();
  emitter.join();

  EXPECT_EQ(ring.overruns(), dropped);
  EXPECT_EQ(ring.io_cycles(), written.size() + dropped);
  EXPECT_EQ(split_frames, 0u);
  ASSERT_EQ(heard.size(), number);
  size_t at = 0;
  size_t wrong = 0;
  for (const auto& w : written) {
    for (uint64_t i = 0; i < w.samples; ++i, ++at) {
      const Heard& h = heard[at];
      if (h.value != int16_t((w.first + i) % kModulus) || h.channels != w.channels) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // The ring went round many times, and its layout changed all along.
  EXPECT_GE(number / audio::kRingSamples, 16u);
  EXPECT_GT(written.size(), 1000u);
}

}  // namespace
