#pragma once
// The meeting tap: one system-audio tap whose chunks reach every window as
// `system-tap-frame`, the grant probe, and the list of audio processes.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/process_tap.h"
#include "toolkit/app.h"
#include "toolkit/command.h"
#include "util/result.h"

namespace audio {

// The running meeting tap, if any. Only start_tap and stop_tap touch it.
struct SystemTap {
  std::mutex mu;
  std::optional<process_tap::TapStream> tap;
  // Raised by every stop_tap: a start that sees it moved while it was under
  // way puts no tap in.
  uint64_t stops = 0;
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

// start_system_tap's work: the old tap torn down, then a new one started.
velk::Result<void> start_tap(tk::App& app, uint32_t sample_rate);
// stop_system_tap's work, and the exit's: the tap taken out and torn down.
void stop_tap(tk::App& app);
// Whether a short tap hears any IO cycle within 1.5 s.
velk::Result<bool> probe_system_audio(tk::App& app);
velk::Result<std::vector<AudioProcess>> list_audio_processes();

}  // namespace audio
