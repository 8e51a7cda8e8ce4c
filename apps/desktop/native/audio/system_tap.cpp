#include "audio/system_tap.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// One start's place in the order, and whether its tap went in; under the
// order's lock.
struct Ticket {
  uint64_t arrival = 0;
  bool kept = false;
};

// Whether a start or stop that reached the dispatcher after `arrival` has
// taken effect.
bool overtaken(TapOrder& order, uint64_t arrival) {
  std::lock_guard lock(order.mu);
  return order.newest > arrival;
}

// Each chunk to every window; a failed emit is said and the tap goes on. A
// tap that never went in falls silent once its start is overtaken: checked
// under the order's lock, so no frame goes out after the stop that overtook
// it has run.
FrameSink event_sink(tk::App& app, std::shared_ptr<TapOrder> order, std::shared_ptr<Ticket> ticket) {
  return [&app, order = std::move(order), ticket = std::move(ticket)](TapFrame frame) {
    const TapFramePayload payload{velk::base64(frame.pcm), frame.rate, frame.channels};
    tk::Json j;
    to_json(j, payload);
    std::lock_guard lock(order->mu);
    if (!ticket->kept && order->newest > ticket->arrival) return;
    if (auto sent = app.emit("system-tap-frame", j); !sent.ok())
      velk::log(kMeetingLabel, "could not reach the webview: {}", sent.error());
  };
}

}  // namespace

velk::Result<void> start_tap(tk::App& app, tk::cmd::Arrival arrival, uint32_t sample_rate) {
  auto state = app.state<SystemTap>();
  if (!state) return velk::Err{"the system tap's state is not there"};
  const std::shared_ptr<TapOrder> order = state->order;
  // Stopped (or started again) before this work began: nothing to do.
  if (overtaken(*order, arrival.n)) return velk::ok();
  auto description = process_tap::system_tap_description();
  if (!description.ok()) return velk::Err{description.error()};
  {
    // From here on this start has taken effect, whether its own tap then
    // starts or not: an earlier start still under way keeps no tap. The old
    // tap's whole teardown happens under the lock. A tap of a later start is
    // left alone.
    std::lock_guard lock(state->mu);
    {
      std::lock_guard order_lock(order->mu);
      if (order->newest > arrival.n) return velk::ok();
      order->newest = arrival.n;
    }
    state->tap.reset();
  }
  auto ticket = std::make_shared<Ticket>(Ticket{arrival.n});
  auto started =
      process_tap::TapStream::start(description.value(), kMeetingLabel, event_sink(app, order, ticket), app.clock());
  if (!started.ok()) return velk::Err{started.error()};
  out_line(
      fmt::format("[{}] started: the webview asked for {} Hz and the tap negotiated {} Hz, so the webview "
                  "resamples \u2014 frames go out at the tap's rate.",
                  kMeetingLabel, sample_rate, started.value().rate()));
  std::lock_guard lock(state->mu);
  bool kept = false;
  {
    std::lock_guard order_lock(order->mu);
    if (order->newest == arrival.n) ticket->kept = kept = true;
  }
  if (!kept) {
    // Overtaken while it started: the new tap goes at once (its last chunks
    // reach no window).
    auto dropped = std::move(started).value();
    return velk::ok();
  }
  state->tap.reset();
  state->tap.emplace(std::move(started).value());
  state->tap_arrival = arrival.n;
  return velk::ok();
}

void stop_tap(tk::App& app, tk::cmd::Arrival arrival) {
  auto state = app.state<SystemTap>();
  if (!state) return;
  std::optional<process_tap::TapStream> taken;
  {
    std::lock_guard lock(state->mu);
    {
      std::lock_guard order_lock(state->order->mu);
      state->order->newest = std::max(state->order->newest, arrival.n);
    }
    if (state->tap_arrival < arrival.n) {
      taken = std::move(state->tap);
      state->tap.reset();
    }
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
  // Each look at the cycles is the condition of a 50 ms wait on the clock
  // rather than a look after a sleep: nothing notifies it (the IO side never
  // locks), but whoever holds a manual clock still can have the probe look
  // again without its time passing.
  std::mutex mu;
  std::condition_variable looks;
  std::unique_lock lock(mu);
  const auto deadline = clock->now() + 1500ms;
  while (tap.io_cycles() == 0 && clock->now() < deadline)
    clock->wait_for(lock, looks, 50ms, [&] { return tap.io_cycles() > 0; });
  lock.unlock();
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
