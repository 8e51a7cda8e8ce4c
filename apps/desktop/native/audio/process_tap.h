#pragma once
// The hardware's process objects, and process taps: a tap of what other
// processes play, cut into 100 ms chunks of 16-bit PCM for a sink.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/hal.h"
#include "audio/tap_ring.h"
#include "platform/audio_hardware.h"
#include "util/clock.h"
#include "util/result.h"

namespace audio::process_tap {

using platform::audio::ObjectId;
using platform::audio::Status;

// One process object as listed.
struct ProcInfo {
  std::string bundle_id;  // "" when none or unreadable
  ObjectId object_id = 0;
  int32_t pid = -1;  // -1 when unreadable
  bool running_input = false;
};

// Every process object in the hardware's order, or the status of the failed
// listing.
hal::Got<std::vector<ProcInfo>> enumerate_processes();
// The objects of `pid` and of its descendants down to the eighth generation.
std::vector<ObjectId> audio_process_objects_for(int32_t pid);

// The answer of the tap's commands where the hardware cannot be reached at
// all (its library cannot be loaded).
inline constexpr const char* kNoSystemAudio = "System audio capture is not available.";

// Everything but this process and its descendants, or the refusal.
velk::Result<platform::audio::TapDescription> system_tap_description();
platform::audio::TapDescription processes_tap_description(std::vector<ObjectId> objects, std::string name);
std::vector<uint32_t> to_number_array(const std::vector<ObjectId>& objects);
// The private aggregate device holding the tap, clocked by the output.
hal::Got<ObjectId> build_aggregate(const std::string& tap_uid, const std::string& output_uid, const std::string& name);

// "[{label}] {step} failed: {status}" on standard error; nothing for 0.
void log_teardown(const std::string& label, const std::string& step, Status status);

// The rate and channels a tap's format gives.
struct Negotiated {
  uint32_t rate = 1;
  uint32_t channels = 1;
};
Negotiated negotiate(const platform::audio::StreamFormat& format);

// A running tap. Dropping it stops the device, drains the last chunks to the
// sink, joins the emitter and destroys what the start made.
class TapStream {
 public:
  // Blocks for the hardware's calls; returns once the emitter runs. The
  // sink is called on the emitter thread, once per chunk, in order.
  static velk::Result<TapStream> start(const platform::audio::TapDescription& description, const std::string& label,
                                       FrameSink sink, std::shared_ptr<velk::Clock> clock);
  TapStream(TapStream&&) noexcept = default;
  TapStream& operator=(TapStream&& other) noexcept;
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;
  ~TapStream();

  uint32_t rate() const { return state_->rate; }
  uint64_t io_cycles() const { return state_->ring->io_cycles(); }

 private:
  struct State {
    std::string label;
    std::shared_ptr<TapRing> ring;
    platform::audio::IOProcId io_proc = 0;
    std::thread emitter;
    std::shared_ptr<bool> panicked;
    ObjectId tap = 0;
    ObjectId aggregate = 0;
    uint32_t rate = 1;
  };
  explicit TapStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
  void teardown();

  std::unique_ptr<State> state_;
};

}  // namespace audio::process_tap
