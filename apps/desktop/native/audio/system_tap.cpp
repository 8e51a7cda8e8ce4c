#include "audio/system_tap.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "audio/tap_ring.h"
#include "util/base64.h"
#include "util/log.h"

namespace audio {

void to_json(tk::Json& j, const TapFramePayload& p) {
  j = tk::Json::object();
  j["audio"] = p.audio;
  j["rate"] = p.rate;
  j["channels"] = p.channels;
}

void to_json(tk::Json& j, const AudioProcess& p) {
  j = tk::Json::object();
  j["pid"] = p.pid;
  j["bundle_id"] = p.bundle_id;
  j["running_input"] = p.running_input;
}

namespace {

// Each chunk to every window; a failed emit is said and the tap goes on.
FrameSink event_sink(tk::App& app) {
  return [&app](TapFrame frame) {
    const TapFramePayload payload{velk::base64(frame.pcm), frame.rate, frame.channels};
    tk::Json j;
    to_json(j, payload);
    if (auto sent = app.emit("system-tap-frame", j); !sent.ok())
      velk::log(kMeetingLabel, "could not reach the webview: {}", sent.error());
  };
}

}  // namespace

velk::Result<void> start_tap(tk::App& app, uint32_t sample_rate) {
  auto state = app.state<SystemTap>();
  if (!state) return velk::Err{"the system tap's state is not there"};
  // A stop from here on wins over this start.
  uint64_t stops = 0;
  {
    std::lock_guard lock(state->mu);
    stops = state->stops;
  }
  auto description = process_tap::system_tap_description();
  if (!description.ok()) return velk::Err{description.error()};
  {
    // The old tap's whole teardown happens under the lock.
    std::lock_guard lock(state->mu);
    state->tap.reset();
  }
  auto started = process_tap::TapStream::start(description.value(), kMeetingLabel, event_sink(app), app.clock());
  if (!started.ok()) return velk::Err{started.error()};
  out_line(
      fmt::format("[{}] started: the webview asked for {} Hz and the tap negotiated {} Hz, so the webview "
                  "resamples \u2014 frames go out at the tap's rate.",
                  kMeetingLabel, sample_rate, started.value().rate()));
  std::lock_guard lock(state->mu);
  if (state->stops != stops) {
    // Stopped while it started: the new tap goes at once.
    auto dropped = std::move(started).value();
    return velk::ok();
  }
  state->tap.reset();
  state->tap.emplace(std::move(started).value());
  return velk::ok();
}

void stop_tap(tk::App& app) {
  auto state = app.state<SystemTap>();
  if (!state) return;
  std::optional<process_tap::TapStream> taken;
  {
    std::lock_guard lock(state->mu);
    ++state->stops;
    taken = std::move(state->tap);
    state->tap.reset();
  }
  taken.reset();
}

velk::Result<bool> probe_system_audio(tk::App& app) {
  using namespace std::chrono_literals;
  auto description = process_tap::system_tap_description();
  if (!description.ok()) return velk::Err{description.error()};
  auto clock = app.clock();
  auto started = process_tap::TapStream::start(
      description.value(), kProbeLabel, [](TapFrame) {}, clock);
  if (!started.ok()) return velk::Err{started.error()};
  auto tap = std::move(started).value();
  const auto deadline = clock->now() + 1500ms;
  while (tap.io_cycles() == 0 && clock->now() < deadline) clock->sleep_for(50ms);
  const bool heard = tap.io_cycles() > 0;
  { auto done = std::move(tap); }
  return heard;
}

velk::Result<std::vector<AudioProcess>> list_audio_processes() {
  if (!platform::audio::available()) return velk::Err{process_tap::kNoSystemAudio};
  auto listed = process_tap::enumerate_processes();
  if (!listed.ok()) return velk::Err{fmt::format("CoreAudio process enumeration failed: {}", listed.status)};
  std::vector<AudioProcess> out;
  out.reserve(listed.value.size());
  for (auto& p : listed.value) out.push_back({p.pid, std::move(p.bundle_id), p.running_input});
  return out;
}

}  // namespace audio
