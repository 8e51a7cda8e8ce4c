/*
 * Moves audio from the hardware's IO thread to a sink as chunks of 16-bit PCM. on_io copies a
 * callback's float samples into the ring and publishes them by storing write_pos_; emit_frames
 * loops on segment, which finds a run of one layout, then read, the conversion and the sink. Both
 * positions only grow and are masked to index the ring, so write minus read is the fill. Changes
 * of channel count travel in a small queue beside the samples. After stop, the emitter drains the
 * ring and prints a summary.
 */
#include "audio/tap_ring.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"

namespace audio {

using platform::audio::AudioBuffer;

uint32_t kept_channels(uint64_t channels) {
  if (channels == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(channels, kMaxChannels));
}

TapRing::TapRing(uint32_t channels)
    : samples_(std::make_unique<float[]>(kRingSamples)),
      channels_(kept_channels(channels)),
      writer_channels_(kept_channels(channels)),
      reader_channels_(kept_channels(channels)) {}

namespace {

// The hardware's buffers never overlap the ring.
void interleave_two(float* __restrict to, const float* __restrict left, const float* __restrict right,
                    uint64_t frames) {
  for (uint64_t f = 0; f < frames; ++f) {
    to[2 * f] = left[f];
    to[2 * f + 1] = right[f];
  }
}

}  // namespace

// The acquire pairs with the release in read: samples count as free only after the emitter has
// copied them out.
uint64_t TapRing::room(uint64_t write) const {
  return kRingSamples - (write - read_pos_.load(std::memory_order_acquire));
}

bool TapRing::take_layout(uint32_t channels, uint64_t at) {
  if (channels == writer_channels_) return true;
  const uint64_t tail = boundary_tail_.load(std::memory_order_relaxed);
  if (tail - boundary_head_.load(std::memory_order_acquire) >= kLayoutChanges) return false;
  // The slot is filled before the tail's release store, and the caller stores write_pos_ later
  // still, so an emitter that sees the new samples also finds the change that describes them.
  boundaries_[tail % kLayoutChanges] = {at, channels};
  boundary_tail_.store(tail + 1, std::memory_order_release);
  writer_channels_ = channels;
  return true;
}

void TapRing::put(uint64_t at, const float* from, uint64_t n) {
  const uint64_t index = at & kRingMask;
  const uint64_t first = std::min(n, kRingSamples - index);
  std::memcpy(&samples_[index], from, first * sizeof(float));
  if (first < n) std::memcpy(&samples_[0], from + first, (n - first) * sizeof(float));
}

void TapRing::on_io(platform::audio::AudioBufferList input) {
  if (input.empty()) return;
  // Counted before the data is looked at, so a callback with null data, or one dropped for lack of
  // room, still shows that the hardware is running.
  io_cycles_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t write = write_pos_.load(std::memory_order_relaxed);
  if (input.size() == 1) {
    const AudioBuffer& b = input[0];
    if (!b.data) return;
    const uint64_t given = b.channels == 0 ? 1 : b.channels;
    const uint32_t channels = kept_channels(given);
    channels_.store(channels, std::memory_order_relaxed);
    // Whole frames only: an odd size is cut, channels past 8 are left out.
    const uint64_t frames = (b.byte_size / sizeof(float)) / given;
    const uint64_t count = frames * channels;
    if (count == 0) return;
    if (room(write) < count || !take_layout(channels, write)) {
      overruns_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const auto* from = static_cast<const float*>(b.data);
    if (given == channels) {
      put(write, from, count);
    } else {
      // With 10 channels given and 8 kept, each frame advances 10 samples in the source and 8 in
      // the ring.
      for (uint64_t f = 0; f < frames; ++f)
        for (uint64_t c = 0; c < channels; ++c) samples_[(write + f * channels + c) & kRingMask] = from[f * given + c];
    }
    write_pos_.store(write + count, std::memory_order_release);
    return;
  }
  // Here each buffer is one channel, whatever its own channel count says. The shortest sets the
  // frame count, so 2,048 and 2,000 bytes give 500 frames; one null buffer discards the callback
  // without an overrun.
  const auto used = input.first(std::min<size_t>(input.size(), kMaxChannels));
  for (const auto& b : used)
    if (!b.data) return;
  const auto channels = static_cast<uint32_t>(used.size());
  channels_.store(channels, std::memory_order_relaxed);
  uint64_t frames = UINT64_MAX;
  for (const auto& b : used) frames = std::min<uint64_t>(frames, b.byte_size / sizeof(float));
  if (!push_interleaved(used, channels, frames)) overruns_.fetch_add(1, std::memory_order_relaxed);
}

bool TapRing::push_interleaved(std::span<const AudioBuffer> buffers, uint32_t channels, uint64_t frames) {
  const uint64_t write = write_pos_.load(std::memory_order_relaxed);
  const uint64_t count = uint64_t(channels) * frames;
  if (count == 0) return true;
  if (room(write) < count || !take_layout(channels, write)) return false;
  const float* from[kMaxChannels] = {};
  for (uint32_t c = 0; c < channels; ++c) from[c] = static_cast<const float*>(buffers[c].data);
  // The whole frames before the ring's end without a mask; the rest, which
  // may split a frame at the end, with one.
  const uint64_t index = write & kRingMask;
  // Six channels at index 524,280 leave 8 samples before the end: one straight frame, while the
  // masked loop splits the next one 2 and 4.
  const uint64_t straight = std::min(frames, (kRingSamples - index) / channels);
  float* to = &samples_[index];
  if (channels == 2) {
    interleave_two(to, from[0], from[1], straight);
  } else {
    for (uint64_t f = 0; f < straight; ++f)
      for (uint32_t c = 0; c < channels; ++c) to[f * channels + c] = from[c][f];
  }
  for (uint64_t f = straight; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) samples_[(write + f * channels + c) & kRingMask] = from[c][f];
  write_pos_.store(write + count, std::memory_order_release);
  return true;
}

void TapRing::stop() {
  {
    // Taking the lock keeps the flag from changing between idle's check of it and its sleep, where
    // the notification would be lost.
    std::lock_guard lock(idle_mu_);
    stopped_.store(true, std::memory_order_release);
  }
  idle_cv_.notify_all();
}

TapRing::Segment TapRing::segment() {
  // Loaded before the queue's tail, so every change that precedes these samples is visible. The
  // other way round, samples of a new layout could be returned under the old one.
  const uint64_t write = write_pos_.load(std::memory_order_acquire);
  const uint64_t read = read_pos_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t head = boundary_head_.load(std::memory_order_relaxed);
    if (head == boundary_tail_.load(std::memory_order_acquire)) return {write, reader_channels_, false};
    const Boundary next = boundaries_[head % kLayoutChanges];
    // A change still ahead ends the run. One at or behind the read position is taken on, which
    // frees its slot for the IO side, and the loop looks at the next.
    if (next.pos > read) return {next.pos, reader_channels_, true};
    reader_channels_ = next.channels;
    boundary_head_.store(head + 1, std::memory_order_release);
  }
}

void TapRing::read(float* out, uint64_t n) {
  const uint64_t at = read_pos_.load(std::memory_order_relaxed);
  const uint64_t index = at & kRingMask;
  const uint64_t first = std::min(n, kRingSamples - index);
  std::memcpy(out, &samples_[index], first * sizeof(float));
  if (first < n) std::memcpy(out + first, &samples_[0], (n - first) * sizeof(float));
  read_pos_.store(at + n, std::memory_order_release);
}

void TapRing::skip_to(uint64_t pos) { read_pos_.store(pos, std::memory_order_release); }

void TapRing::idle(velk::Clock& clock, velk::Clock::duration d) {
  std::unique_lock lock(idle_mu_);
  clock.wait_for(lock, idle_cv_, d, [this] { return stopped_.load(std::memory_order_acquire); });
}

namespace {

// Clamped to -1..1 and scaled, truncated toward zero; NaN is 0 and leaves the
// peak alone.
int16_t pcm16(float sample, float& peak) {
  // NaN must leave before the conversion, since turning it into an integer is undefined. Of the
  // rest, 0.5 becomes 16383 and -1 becomes -32767.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  peak = std::max(peak, std::fabs(clamped));
  return static_cast<int16_t>(static_cast<int32_t>(clamped * 32767.0f));
}

}  // namespace

void emit_frames(TapRing& ring, uint32_t rate, const std::string& label, const FrameSink& sink, velk::Clock& clock) {
  using namespace std::chrono_literals;
  std::vector<float> scratch(kScratchSamples);
  const auto start = clock.now();
  const uint64_t chunk = rate / 10;
  uint64_t chunks = 0;
  float peak = 0;
  bool warned = false;
  for (;;) {
    if (!warned && ring.io_cycles() == 0 && clock.now() - start >= 2s) {
      warned = true;
      velk::log(label,
                "no IO cycles after 2s. The tap was created and started, so this is almost certainly the missing "
                "System Audio Recording grant \u2014 an ad-hoc build cannot hold it. The session will record "
                "silence on this leg.");
    }
    // Stopped is read first: what was written before the stop is then seen.
    const bool stopped = ring.stopped();
    const TapRing::Segment segment = ring.segment();
    const uint64_t channels = segment.channels;
    const uint64_t want = channels * chunk;
    // The scratch size cut to whole frames: 95,998 for 7 channels. A larger chunk, such as 153,600
    // samples for 8 channels at 192,000 Hz, goes out in smaller pieces.
    const uint64_t largest = kScratchSamples - kScratchSamples % channels;
    const uint64_t available = segment.end - ring.read_pos();
    uint64_t take = 0;
    // A rate below 10 makes the chunk 0, which any fill would satisfy with nothing to take, so the
    // loop only waits for the stop instead of spinning.
    if (chunk == 0) {
      if (stopped) break;
      ring.idle(clock, 10ms);
      continue;
    }
    if (available >= want) {
      take = std::min(want, largest);
    } else if (stopped || segment.boundary) {
      // The rest of this layout, whole frames only.
      take = std::min(available - available % channels, largest);
      // No whole frame is left. Without a boundary the stopped ring is drained; with one, staying
      // put would find the same segment again, so the position moves to the next layout.
      if (take == 0) {
        if (!segment.boundary) break;
        ring.skip_to(segment.end);
        continue;
      }
    } else {
      ring.idle(clock, 10ms);
      continue;
    }
    ring.read(scratch.data(), take);
    std::string pcm(take * 2, '\0');
    for (uint64_t i = 0; i < take; ++i) {
      // Made unsigned before it is split, low byte first: -0.5 gives -16383, which is 0xC001, and
      // so the bytes 01 and C0.
      const auto v = static_cast<uint16_t>(pcm16(scratch[i], peak));
      pcm[2 * i] = static_cast<char>(v & 0xFF);
      pcm[2 * i + 1] = static_cast<char>(v >> 8);
    }
    ++chunks;
    sink(TapFrame{std::move(pcm), rate, static_cast<uint16_t>(channels)});
  }
  out_line(fmt::format("[{}] tap finished: {} frames emitted, {} IO cycles, {} overruns, peak {:.4f}", label, chunks,
                       ring.io_cycles(), ring.overruns(), peak));
}

void out_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  static auto* mu = new std::mutex;  // never destroyed: emitters may print while statics go
  std::lock_guard lock(*mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line, so the rest is tried again; an interrupted call is
    // repeated, and any other failure gives up what is left.
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace audio
