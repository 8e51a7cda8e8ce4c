#pragma once
// Test controls of the audio hardware: its process objects and the process
// table, every call logged with its arguments and able to fail with a status,
// and an IO thread that plays a script of callbacks to a started device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"

namespace platform::stand_in::audio {

using platform::audio::ObjectId;
using platform::audio::Status;

// One process object. An empty optional makes that property's read fail.
struct Process {
  ObjectId id = 0;
  std::optional<int32_t> pid;
  std::optional<std::string> bundle_id = std::string();
  // The bundle id's read succeeds without a string.
  bool bundle_is_null = false;
  std::optional<uint32_t> running_input = 0u;
};

// The objects the system lists, in order; none at the start.
void set_processes(std::vector<Process> processes);
// The process list's read (its size or its data) fails with `status`; 0 lets
// it succeed again.
void fail_process_list(Status status);
// The system's translation of `pid` to its process object; an unknown pid
// fails with kErrBadObject.
void set_pid_object(int32_t pid, ObjectId object);
// The process table: `pid`'s parent, or a short read when nothing. A pid
// without an entry reads short too.
void set_parent(int32_t pid, std::optional<int32_t> parent);

// The format every new tap reports (48 kHz, 2 channels of 32-bit floats at
// the start).
void set_tap_format(const platform::audio::StreamFormat& format);
platform::audio::StreamFormat float_format(double rate, uint32_t channels);
// The default output device and its UID (73, "stand-in-speakers" at the start).
void set_output_device(ObjectId device, std::string uid);

// Makes every later call of `call` fail with `status` (0: succeed again).
// The calls: "create_process_tap", "tap_uid", "tap_format",
// "default_output_device", "device_uid", "create_aggregate_device",
// "create_io_proc", "device_start", "device_stop", "destroy_io_proc",
// "destroy_aggregate_device", "destroy_process_tap".
void fail(const std::string& call, Status status);
// Makes start_thread fail with `error` (empty: succeed again).
void fail_thread(std::string error);

// The calls in order, each as "name(arguments)": "create_process_tap(excluding
// [11,12], Velk system tap)", "tap_uid(100)", "start_thread(velk-tap-system
// tap)", "destroy_process_tap(100)", ... Reads of process objects and the
// process table are kept apart (process_reads()).
std::vector<std::string> calls();
std::vector<std::string> process_reads();
void clear_calls();
// The last aggregate device's description.
platform::audio::AggregateDescription last_aggregate();
// Taps, aggregate devices, IO procs and IO threads that exist now.
size_t live_objects();

// The next call of `call` (a name of fail(), "start_thread", or
// "process_list" for the next read of the process list's size) waits, before
// it does anything, until release_hold().
void hold(const std::string& call);
// Waits (really, bounded) until a call is held.
bool await_held(std::chrono::milliseconds limit = std::chrono::seconds(20));
void release_hold();

// One input buffer of a callback: `samples` as 32-bit floats, `channels`
// interleaved. `byte_size` replaces the samples' size when given (an odd
// size); `null_data` hands no data.
struct Buffer {
  uint32_t channels = 1;
  std::vector<float> samples;
  bool null_data = false;
  std::optional<uint32_t> byte_size;
};
using Callback = std::vector<Buffer>;

enum class Feed {
  // The IO thread plays the whole script as soon as the device starts.
  FreeRunning,
  // One callback per io_step().
  OneAtATime,
};
// The callbacks the next started device plays, then nothing until it stops.
// No script: no IO at all.
void set_io_script(std::vector<Callback> script, Feed feed = Feed::FreeRunning);
// The next callback of a one-at-a-time script, played on the IO thread;
// returns once the block has returned. False when no device plays a script
// or it has nothing left.
bool io_step();
// Waits (really, bounded) until the running script has played every callback.
bool await_script_played(std::chrono::milliseconds limit = std::chrono::seconds(20));
// Callbacks that reached a block since the reset.
uint64_t callbacks_played();
// Called on the IO thread right before (true) and right after (false) each
// call of the block.
void on_io_thread(std::function<void(bool entering)> hook);

// A sine of `frames` frames on every channel, interleaved in one buffer, or
// one buffer per channel. Sample i of channel c is sin((start + i) / 8 + c).
Callback sine_interleaved(uint32_t channels, size_t frames, size_t start = 0);
Callback sine_per_channel(uint32_t channels, size_t frames, size_t start = 0);

// Everything back to the start. Devices still running are stopped first.
void reset();

}  // namespace platform::stand_in::audio
