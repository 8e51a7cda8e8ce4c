/*
 * Finds the hardware's process objects and runs taps on what processes play. `TapStream::start`
 * builds a chain: the tap, an aggregate device that carries it, a ring filled by the device's IO
 * block, and an emitter thread that empties the ring into the sink. Each link needs the ones
 * before it, so a failed start undoes them in reverse. Teardown stops the device and the ring and
 * joins the thread before it destroys anything, since the IO block and the emitter both work on
 * the ring.
 */
#include "audio/process_tap.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"

namespace audio::process_tap {

namespace pa = platform::audio;

namespace {

inline constexpr int kGenerations = 8;

// A fresh version-4 UUID in upper-case hexadecimal.
std::string fresh_uuid() {
  std::random_device random;
  std::array<uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<uint8_t>(random());
  // The high half of byte 6 is the version: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Whether `pid` descends from `ancestor` within eight generations.
bool descends_from(int32_t pid, int32_t ancestor) {
  // The climb starts at the parent, so a process is not its own descendant. For 300, child of 200,
  // child of 100, and ancestor 100, step 0 reads 200 and step 1 reads 100 and answers true. An
  // unreadable parent ends the climb with false.
  int32_t current = pid;
  for (int step = 0; step < kGenerations; ++step) {
    if (current < 1) return false;
    const auto parent = pa::parent_pid(current);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    current = *parent;
  }
  return false;
}

}  // namespace

hal::Got<std::vector<ProcInfo>> enumerate_processes() {
  hal::Got<std::vector<ProcInfo>> out;
  auto objects = hal::get_array_in_scope(pa::kSystemObject, pa::property::kProcessObjectList, pa::kScopeGlobal);
  if (!objects.ok()) {
    out.status = objects.status;
    return out;
  }
  out.value.reserve(objects.value.size());
  for (ObjectId id : objects.value) {
    ProcInfo info;
    info.object_id = id;
    // These reads can fail one by one, for instance when the process has quit since the listing.
    // The field then keeps its default and the process is still listed, so callers must expect a
    // pid of -1 or an empty bundle identifier.
    if (auto pid = hal::get_scalar<int32_t>(id, pa::property::kProcessPid); pid.ok()) info.pid = pid.value;
    if (auto bundle = hal::get_cfstring(id, pa::property::kProcessBundleId); bundle.ok())
      info.bundle_id = std::move(bundle.value);
    if (auto input = hal::get_scalar<uint32_t>(id, pa::property::kProcessIsRunningInput); input.ok())
      info.running_input = input.value != 0;
    out.value.push_back(std::move(info));
  }
  return out;
}

std::vector<ObjectId> audio_process_objects_for(int32_t pid) {
  std::vector<ObjectId> out;
  // The hardware is asked for the pid's own object first, so that object is in the answer even
  // when the listing below fails. An ID of 0 counts as no object.
  ObjectId own = 0;
  uint32_t size = sizeof own;
  const auto* qualifier = reinterpret_cast<const std::byte*>(&pid);
  if (pa::property_data(pa::kSystemObject, {pa::property::kTranslatePidToProcess}, {qualifier, sizeof pid}, &size,
                        &own) == pa::kNoErr &&
      size == sizeof own && own != 0)
    out.push_back(own);
  auto listed = enumerate_processes();
  if (!listed.ok()) return out;
  for (const auto& p : listed.value) {
    // The object found by translation is normally in the listing too; this keeps it from being
    // added twice.
    if (p.object_id == 0 || std::find(out.begin(), out.end(), p.object_id) != out.end()) continue;
    if (p.pid == pid || descends_from(p.pid, pid)) out.push_back(p.object_id);
  }
  return out;
}

velk::Result<pa::TapDescription> system_tap_description() {
  if (!pa::available()) return velk::Err{kNoSystemAudio};
  auto own = audio_process_objects_for(static_cast<int32_t>(::getpid()));
  if (own.empty())
    return velk::Err{
        "Could not resolve Velk's own audio process. A system tap that cannot exclude us would transcribe our own "
        "speech as a meeting participant, so it is not started."};
  pa::TapDescription d;
  // The kind decides what `processes` means: here the ones left out of the tap, in
  // `processes_tap_description` the ones captured.
  d.kind = pa::TapDescription::Kind::GlobalExcluding;
  d.processes = to_number_array(own);
  d.name = "Velk system tap";
  return d;
}

pa::TapDescription processes_tap_description(std::vector<ObjectId> objects, std::string name) {
  pa::TapDescription d;
  d.kind = pa::TapDescription::Kind::Processes;
  d.processes = to_number_array(objects);
  d.name = std::move(name);
  return d;
}

std::vector<uint32_t> to_number_array(const std::vector<ObjectId>& objects) { return {objects.begin(), objects.end()}; }

hal::Got<ObjectId> build_aggregate(const std::string& tap_uid, const std::string& output_uid, const std::string& name) {
  pa::AggregateDescription d;
  d.name = name;
  // A new UID each time keeps two aggregate devices that live at once, such as the system tap's
  // and a beat listen's, from clashing.
  d.uid = fresh_uuid();
  d.main_subdevice_uid = output_uid;
  d.is_private = true;
  d.stacked = false;
  d.tap_autostart = true;
  d.subdevice_uids = {output_uid};
  d.taps = {{tap_uid, true}};
  hal::Got<ObjectId> got;
  got.status = pa::create_aggregate_device(d, &got.value);
  return got;
}

void log_teardown(const std::string& label, const std::string& step, Status status) {
  if (status == pa::kNoErr) return;
  velk::log(label, "{} failed: {}", step, hal::status_str(status));
}

Negotiated negotiate(const pa::StreamFormat& format) {
  Negotiated n;
  // NaN first: a clamp would pass it through to the cast.
  const double rounded = std::isnan(format.sample_rate) ? 1.0 : std::round(format.sample_rate);
  // Casting a double outside the range of uint32_t is undefined, so the clamp comes before the
  // cast. 44099.6 gives 44100, while 0 and NaN give 1, so the rate is never zero.
  n.rate = static_cast<uint32_t>(std::clamp(rounded, 1.0, 4'294'967'295.0));
  n.channels = kept_channels(format.channels_per_frame);
  return n;
}

velk::Result<TapStream> TapStream::start(const pa::TapDescription& description, const std::string& label,
                                         FrameSink sink, std::shared_ptr<velk::Clock> clock) {
  // `State` has no destructor that releases the hardware's objects, and no `TapStream` owns it
  // until the last line. Every early return from here on must therefore undo the finished steps
  // itself.
  auto s = std::make_unique<State>();
  s->label = label;
  // 1. The tap.
  if (Status st = pa::create_process_tap(description, &s->tap))
    return velk::Err{
        fmt::format("Could not create the audio tap ({}). Tick VelkOS under System Settings \u25b8 "
                    "Privacy & Security \u25b8 Audio Recording.",
                    hal::status_str(st))};
  // Every later failure undoes what was made, newest first, the tap last.
  auto fail = [&](std::string sentence) -> velk::Result<TapStream> {
    // The status of this call is dropped, so the caller is told of the failure that ended the
    // start.
    pa::destroy_process_tap(s->tap);
    return velk::Err{std::move(sentence)};
  };
  // 2, 3. Its UID and format.
  auto tap_uid = hal::get_cfstring(s->tap, pa::property::kTapUid);
  if (!tap_uid.ok()) return fail(fmt::format("Could not read the tap's UID ({}).", hal::status_str(tap_uid.status)));
  auto format = hal::get_scalar<pa::StreamFormat>(s->tap, pa::property::kTapFormat);
  if (!format.ok()) return fail(fmt::format("Could not read the tap's format ({}).", hal::status_str(format.status)));
  // 4, 5.
  const Negotiated n = negotiate(format.value);
  s->rate = n.rate;
  out_line(fmt::format("[{}] tap {} negotiated {} Hz, {} ch, {} bits, format '{}', flags {:#x}", label, s->tap, n.rate,
                       n.channels, format.value.bits_per_channel, hal::four_chars(format.value.format_id),
                       format.value.format_flags));
  // 6. The output device and its UID.
  auto output = hal::get_scalar<ObjectId>(pa::kSystemObject, pa::property::kDefaultOutputDevice);
  hal::Got<std::string> output_uid;
  if (output.ok()) output_uid = hal::get_cfstring(output.value, pa::property::kDeviceUid);
  // When the device itself could not be read, its UID was never asked for and `output_uid.status`
  // still says no error, so the first failure is picked here.
  const Status output_status = output.ok() ? output_uid.status : output.status;
  if (output_status != pa::kNoErr)
    return fail(fmt::format("Could not read the default output device ({}).", hal::status_str(output_status)));
  // 7. The aggregate device.
  auto aggregate = build_aggregate(tap_uid.value, output_uid.value, "Velk " + label);
  if (!aggregate.ok())
    return fail(fmt::format("Could not create the tap's aggregate device ({}).", hal::status_str(aggregate.status)));
  s->aggregate = aggregate.value;
  // 8. The ring, and the block that holds one reference to it.
  s->ring = std::make_shared<TapRing>(n.channels);
  // The block holds the ring itself and not `s`, so the ring lives as long as the platform keeps
  // the block, whatever becomes of the state.
  pa::IOBlock block = [ring = s->ring](pa::AudioBufferList input) { ring->on_io(input); };
  // 9. The IO proc.
  if (Status st = pa::create_io_proc(s->aggregate, std::move(block), &s->io_proc)) {
    // The aggregate device refers to the tap, so it goes before `fail` destroys the tap.
    pa::destroy_aggregate_device(s->aggregate);
    return fail(fmt::format("Could not install the tap's IO proc ({}).", hal::status_str(st)));
  }
  // 10. The device's IO.
  if (Status st = pa::device_start(s->aggregate, s->io_proc)) {
    pa::destroy_io_proc(s->aggregate, s->io_proc);
    pa::destroy_aggregate_device(s->aggregate);
    return fail(fmt::format("Could not start the tap ({}).", hal::status_str(st)));
  }
  // 11. The emitter.
  s->panicked = std::make_shared<bool>(false);
  // The thread gets its own copies and shared references and touches nothing in `s`, which moves
  // into the returned stream while the thread runs.
  auto body = [ring = s->ring, rate = n.rate, label, sink = std::move(sink), clock = std::move(clock),
               panicked = s->panicked] {
    // An exception that left the thread's function would end the whole program; it is noted here
    // and logged at teardown.
    try {
      emit_frames(*ring, rate, label, sink, *clock);
    } catch (...) {
      *panicked = true;
    }
  };
  if (auto error = pa::start_thread("velk-tap-" + label, std::move(body), &s->emitter)) {
    // IO is already running at this point, so the device is stopped before its proc is removed.
    // There is no thread to join.
    pa::device_stop(s->aggregate, s->io_proc);
    pa::destroy_io_proc(s->aggregate, s->io_proc);
    pa::destroy_aggregate_device(s->aggregate);
    return fail(fmt::format("Could not start the tap's emitter thread: {}", *error));
  }
  return TapStream(std::move(s));
}

TapStream& TapStream::operator=(TapStream&& other) noexcept {
  // Without this check, a move onto itself would tear down the running tap. Otherwise the old tap
  // is fully gone, its emitter joined, before the new one is taken over.
  if (this != &other) {
    teardown();
    state_ = std::move(other.state_);
  }
  return *this;
}

TapStream::~TapStream() { teardown(); }

void TapStream::teardown() {
  if (!state_) return;
  // Taking the state out leaves the stream empty, so a second teardown, or one of a moved-from
  // stream, does nothing.
  auto s = std::move(state_);
  // The device stops first so that no new audio arrives, then the ring is told to stop so that the
  // emitter can finish and be joined. The sink must not destroy its own stream, as a thread cannot
  // join itself. A failed step is only logged, and the later ones still run.
  log_teardown(s->label, "AudioDeviceStop", pa::device_stop(s->aggregate, s->io_proc));
  s->ring->stop();
  if (s->emitter.joinable()) s->emitter.join();
  // The join puts the emitter's write before this read, so a plain bool is enough.
  if (*s->panicked) velk::log(s->label, "the tap's emitter thread panicked");
  log_teardown(s->label, "AudioDeviceDestroyIOProcID", pa::destroy_io_proc(s->aggregate, s->io_proc));
  log_teardown(s->label, "AudioHardwareDestroyAggregateDevice", pa::destroy_aggregate_device(s->aggregate));
  log_teardown(s->label, "AudioHardwareDestroyProcessTap", pa::destroy_process_tap(s->tap));
}

}  // namespace audio::process_tap
