#pragma once
// The ring between the hardware's IO thread and a tap's emitter thread, the
// IO block that fills it and the emitter that cuts it into chunks of 16-bit
// PCM. One producer (the IO block) and one consumer (the emitter); the IO
// side never locks, allocates or logs.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio_hardware.h"
#include "util/clock.h"

namespace audio {

inline constexpr uint64_t kRingSamples = 524'288;
inline constexpr uint64_t kRingMask = 0x7FFFF;
inline constexpr uint64_t kScratchSamples = 96'000;
// Changes of layout the emitter has not reached yet; one more drops the
// callback as an overrun.
inline constexpr uint64_t kLayoutChanges = 64;
inline constexpr uint32_t kMaxChannels = 8;

// 0 counts as 1, more than 8 as 8.
uint32_t kept_channels(uint64_t channels);

// One chunk as a sink receives it: 16-bit little-endian samples, channels
// interleaved, all of one layout.
struct TapFrame {
  std::string pcm;
  uint32_t rate = 0;
  uint16_t channels = 0;
};
using FrameSink = std::function<void(TapFrame)>;

class TapRing {
 public:
  // `channels` kept to 1..8.
  explicit TapRing(uint32_t channels);
  TapRing(const TapRing&) = delete;
  TapRing& operator=(const TapRing&) = delete;

  // The IO side: one callback's input (the IO block's body).
  void on_io(platform::audio::AudioBufferList input);
  // Interleaves `frames` frames of per-channel buffers into the ring: false,
  // with nothing written, when they do not fit or the layout cannot change.
  bool push_interleaved(std::span<const platform::audio::AudioBuffer> buffers, uint32_t channels, uint64_t frames);

  uint64_t io_cycles() const { return io_cycles_.load(std::memory_order_relaxed); }
  uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }
  // The layout of the latest callback.
  uint32_t channels() const { return channels_.load(std::memory_order_relaxed); }

  // The teardown's: no more input comes; wakes an idle emitter.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The emitter's side.
  struct Segment {
    uint64_t end = 0;       // where the readable samples of this layout end
    uint32_t channels = 1;  // their layout
    bool boundary = false;  // another layout begins at `end`
  };
  // The run of samples from the read position that share one layout.
  Segment segment();
  uint64_t read_pos() const { return read_pos_.load(std::memory_order_relaxed); }
  // Copies `n` samples from the read position and moves past them.
  void read(float* out, uint64_t n);
  // Moves the read position to `pos` (a remainder of less than a frame).
  void skip_to(uint64_t pos);
  // Sleeps `d` on `clock`, or until stop().
  void idle(velk::Clock& clock, velk::Clock::duration d);

 private:
  struct Boundary {
    uint64_t pos = 0;
    uint32_t channels = 1;
  };
  // IO side: the layout the written samples have from the write position on.
  bool take_layout(uint32_t channels, uint64_t at);
  uint64_t room(uint64_t write) const;
  void put(uint64_t at, const float* from, uint64_t n);

  std::unique_ptr<float[]> samples_;
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  alignas(64) std::atomic<uint64_t> read_pos_{0};
  alignas(64) std::atomic<uint64_t> io_cycles_{0};
  std::atomic<uint64_t> overruns_{0};
  std::atomic<uint32_t> channels_;
  std::atomic<bool> stopped_{false};
  // Where each change of layout begins: written by the IO side at
  // boundary_tail_, read by the emitter at boundary_head_.
  std::array<Boundary, kLayoutChanges> boundaries_{};
  alignas(64) std::atomic<uint64_t> boundary_tail_{0};
  alignas(64) std::atomic<uint64_t> boundary_head_{0};
  uint32_t writer_channels_;  // IO side only
  uint32_t reader_channels_;  // emitter only
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
};

// The emitter thread's body: chunks of rate / 10 frames to `sink` until the
// ring is stopped and drained; then the summary on standard output.
void emit_frames(TapRing& ring, uint32_t rate, const std::string& label, const FrameSink& sink, velk::Clock& clock);

// One whole line on standard output.
void out_line(std::string_view text);

}  // namespace audio
