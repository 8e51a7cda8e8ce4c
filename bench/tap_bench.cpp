// One second of 48 kHz stereo in 512-frame callbacks through a tap's IO block
// and emitter, and the block's cost per callback beside a memcpy of the same
// bytes into a ring of the same size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/tap_ring.h"
#include "platform/audio_hardware.h"
#include "util/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::audio::AudioBuffer;

constexpr uint32_t kRate = 48'000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 512;
constexpr uint64_t kSamples = uint64_t(kFrames) * kChannels;
// Callbacks per timed batch: their samples fit the ring, which is emptied,
// untimed, between batches.
constexpr int kBatch = 200;
constexpr int kRounds = 301;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<float> sine(uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = float(std::sin(double(i) / 8));
  return out;
}

// The IO block's nanoseconds per callback, for `buffers` as given.
double block_ns(const std::vector<AudioBuffer>& buffers) {
  audio::TapRing ring(kChannels);
  std::vector<float> drain(audio::kRingSamples);
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ring.on_io({buffers.data(), buffers.size()});
    const auto t1 = Clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    const auto segment = ring.segment();
    ring.read(drain.data(), segment.end - ring.read_pos());
  }
  if (ring.overruns() != 0) std::fprintf(stderr, "bench_tap: the block dropped callbacks\n");
  return median(rounds);
}

// A memcpy of one callback's bytes per callback, at advancing places of a
// ring of the same size.
double memcpy_ns(const std::vector<float>& input) {
  auto ring = std::make_unique<float[]>(audio::kRingSamples);
  std::vector<double> rounds;
  uint64_t at = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const uint64_t index = at & audio::kRingMask;
      const uint64_t first = std::min<uint64_t>(kSamples, audio::kRingSamples - index);
      std::memcpy(&ring[index], input.data(), first * sizeof(float));
      if (first < kSamples) std::memcpy(&ring[0], input.data() + first, (kSamples - first) * sizeof(float));
      at += kSamples;
    }
    const auto t1 = Clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    // Keep the copies from being left out.
    volatile float sink = ring[at & audio::kRingMask];
    (void)sink;
  }
  return median(rounds);
}

}  // namespace

int main() {
  const auto input = sine(kSamples);
  const auto left = sine(kFrames);
  const auto right = sine(kFrames);

  // The whole road: one second of callbacks, then the stop and the drain.
  // 93 callbacks of 512 frames and one of 384.
  const int callbacks = int((kRate + kFrames - 1) / kFrames);
  const uint32_t last = kRate - (callbacks - 1) * kFrames;
  std::vector<double> whole;
  uint64_t frames_out = 0;
  // Each tap's closing summary would go to standard output.
  std::fflush(stdout);
  const int kept_stdout = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  for (int r = 0; r < 21; ++r) {
    audio::TapRing ring(kChannels);
    uint64_t frames = 0;
    const audio::FrameSink sink = [&](audio::TapFrame) { ++frames; };
    const auto t0 = Clock::now();
    std::thread emitter([&] { audio::emit_frames(ring, kRate, "bench", sink, *velk::real_clock()); });
    const AudioBuffer buffer{kChannels, uint32_t(kSamples * sizeof(float)), input.data()};
    const AudioBuffer shorter{kChannels, uint32_t(last * kChannels * sizeof(float)), input.data()};
    for (int i = 0; i < callbacks; ++i) ring.on_io({i + 1 < callbacks ? &buffer : &shorter, 1});
    ring.stop();
    emitter.join();
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    frames_out = frames;
  }
  ::dup2(kept_stdout, STDOUT_FILENO);
  ::close(kept_stdout);
  ::close(null);

  const double interleaved = block_ns({{kChannels, uint32_t(kSamples * sizeof(float)), input.data()}});
  const double per_channel = block_ns(
      {{1, uint32_t(kFrames * sizeof(float)), left.data()}, {1, uint32_t(kFrames * sizeof(float)), right.data()}});
  const double copy = memcpy_ns(input);

  std::printf("one second of 48 kHz stereo, %d callbacks of up to %u frames, through the IO block and the emitter\n",
              callbacks, kFrames);
  std::printf("  start to drained: %.2f ms (median of 21), %llu chunks emitted\n", median(whole),
              static_cast<unsigned long long>(frames_out));
  std::printf("per callback (%llu bytes), median of %d batches of %d\n",
              static_cast<unsigned long long>(kSamples * sizeof(float)), kRounds, kBatch);
  std::printf("  %-34s %8.1f ns\n", "memcpy of its bytes", copy);
  std::printf("  %-34s %8.1f ns   %.2fx memcpy (goal <= 2x)\n", "IO block, one interleaved buffer", interleaved,
              interleaved / copy);
  std::printf("  %-34s %8.1f ns   %.2fx memcpy\n", "IO block, one buffer per channel", per_channel, per_channel / copy);
  return 0;
}
