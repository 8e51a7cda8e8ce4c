#pragma once
// The meeting tap: one system-audio tap whose chunks reach every window as
// `system-tap-frame`, the grant probe, and the list of audio processes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/process_tap.h"
#include "toolkit/app.h"
#include "toolkit/cmd/row.h"
#include "toolkit/command.h"
#include "util/result.h"

namespace audio {

// Starts and stops take effect in the order they reached the dispatcher,
// whatever order their work runs in: a stop when it runs, a start once its
// description is made, when it ends the tap before it, whether its own tap
// then starts or fails. A start's tap goes in only while no later start or
// stop has taken effect. Shared with the sinks of the meeting taps.
struct TapOrder {
  std::mutex mu;
  // The arrival of the newest start or stop that has taken effect.
  uint64_t newest = 0;
};

// The running meeting tap, if any. Only start_tap and stop_tap touch it.
struct SystemTap {
  std::mutex mu;
  std::optional<process_tap::TapStream> tap;
  // The arrival of the start whose tap it is.
  uint64_t tap_arrival = 0;
  std::shared_ptr<TapOrder> order = std::make_shared<TapOrder>();
};

inline constexpr const char* kMeetingLabel = "system tap";
inline constexpr const char* kProbeLabel = "audio grant probe";

// The payload of `system-tap-frame`.
struct TapFramePayload {
  std::string audio;  // base64 of the PCM bytes
  uint32_t rate = 0;
  uint16_t channels = 0;
};
void to_json(tk::Json& j, const TapFramePayload& p);

// One element of list_audio_processes, keys in snake_case.
struct AudioProcess {
  int32_t pid = -1;
  std::string bundle_id;
  bool running_input = false;
};
void to_json(tk::Json& j, const AudioProcess& p);

// start_system_tap's work: the old tap torn down, then a new one started. A
// start that a later start or stop has overtaken (a later start that failed
// too, unless its description was refused) answers null and leaves no tap,
// and its tap sends nothing from then on.
velk::Result<void> start_tap(tk::App& app, tk::cmd::Arrival arrival, uint32_t sample_rate);
// stop_system_tap's work, and the exit's (which comes after every call taken
// so far): the tap of an earlier start taken out and torn down.
void stop_tap(tk::App& app, tk::cmd::Arrival arrival = tk::cmd::arrive());
// Whether a short tap hears any IO cycle within 1.5 s.
velk::Result<bool> probe_system_audio(tk::App& app);
velk::Result<std::vector<AudioProcess>> list_audio_processes();

}  // namespace audio
