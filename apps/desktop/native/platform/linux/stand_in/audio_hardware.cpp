// The audio hardware as the tests set it: a call log, failures on demand, and
// an IO thread per started device that plays a script of callbacks.
#include "platform/linux/stand_in/audio_hardware.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace platform::audio {

namespace {

namespace sa = platform::stand_in::audio;

// What plays to one started device.
struct IoRun {
  std::mutex mu;
  std::condition_variable cv;
  // Owns the samples that the buffers in lists point into, so it must not change once lists is
  // built.
  std::vector<sa::Callback> script;
  std::vector<std::vector<AudioBuffer>> lists;
  sa::Feed feed = sa::Feed::FreeRunning;
  // Index of the callback to play next. It moves on only after the block has returned, so it also
  // counts the finished ones.
  size_t next = 0;
  size_t asked = 0;  // callbacks asked for by io_step
  bool stop = false;
  // True while the block runs without mu held; stop_run waits for it to clear.
  bool in_block = false;
  std::thread thread;
};

// At most one run exists per device, whichever proc started it. A run keeps a pointer to its block
// inside procs, so it has to be stopped before that entry goes.
struct Device {
  std::map<IOProcId, IOBlock> procs;
  std::shared_ptr<IoRun> run;
};

struct World {
  // Guards the whole struct. It is not held while waiting on a run or joining its thread, because
  // the IO thread takes it too, to count what it has played.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sa::Process> processes;
  Status list_status = kNoErr;
  std::map<int32_t, ObjectId> pid_objects;
  std::map<int32_t, std::optional<int32_t>> parents;
  StreamFormat format = sa::float_format(48000, 2);
  ObjectId output = 73;
  std::string output_uid = "stand-in-speakers";
  std::map<std::string, Status> failures;
  std::string thread_error;
  std::vector<std::string> calls;
  std::vector<std::string> process_reads;
  AggregateDescription last_aggregate;
  std::map<ObjectId, std::string> taps;  // id -> uid
  std::map<ObjectId, Device> devices;
  ObjectId next_tap = 100;
  ObjectId next_device = 200;
  IOProcId next_proc = 1;
  // The call name to hold next. wait_if_held clears it on a match, so one hold stops one call.
  std::optional<std::string> hold;
  bool held = false;
  bool released = false;
  std::optional<std::vector<sa::Callback>> script;
  sa::Feed feed = sa::Feed::FreeRunning;
  std::shared_ptr<IoRun> last_run;
  uint64_t played = 0;
  std::shared_ptr<const std::function<void(bool)>> hook;
  size_t threads = 0;
};

World& world() {
  // Never destroyed, so threads still running at exit can go on using it.
  static auto* w = new World;
  return *w;
}

// Waits while `call` is the one held.
void wait_if_held(std::unique_lock<std::mutex>& lock, const std::string& call) {
  // The caller holds the world's mutex through `lock`; the wait gives it up, so other controls
  // keep working while the call is held.
  auto& w = world();
  if (!w.hold || *w.hold != call) return;
  w.hold.reset();
  w.held = true;
  // Forgets any earlier release: release_hold counts only once the call is already waiting, which
  // is what await_held is for.
  w.released = false;
  w.cv.notify_all();
  w.cv.wait(lock, [&] { return w.released; });
  w.held = false;
}

// Waits while `call` is the one held; then logs it and answers its failure.
Status enter(const std::string& call, std::string logged) {
  auto& w = world();
  std::unique_lock lock(w.mu);
  wait_if_held(lock, call);
  // Logged after the wait, so a held call is not in the log yet. The failure is also looked up
  // afterwards, so one set during the hold still applies to this call.
  w.calls.push_back(std::move(logged));
  auto it = w.failures.find(call);
  return it == w.failures.end() ? kNoErr : it->second;
}

void read_logged(std::string text) {
  // Takes the world's mutex itself, so callers log before they lock; the mutex is not recursive.
  std::lock_guard lock(world().mu);
  world().process_reads.push_back(std::move(text));
}

// The pointer leads into w.processes, so it is good only while the caller keeps the world locked.
const sa::Process* process(const World& w, ObjectId id) {
  for (const auto& p : w.processes)
    if (p.id == id) return &p;
  return nullptr;
}

template <class T>
Status put(const T& value, uint32_t* size, void* data) {
  // On entry *size is the room in `data`, on success the bytes written. With too little room, such
  // as 2 bytes for a 4-byte value, neither is touched.
  if (*size < sizeof(T)) return kErrBadPropertySize;
  std::memcpy(data, &value, sizeof(T));
  *size = sizeof(T);
  return kNoErr;
}

std::string joined(const std::vector<ObjectId>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

// Body of the IO thread: plays the lists in order, then sleeps until it is stopped. The run's
// mutex is held except around the block and its hooks, so a stop or a step can be asked for
// meanwhile.
void play(const std::shared_ptr<IoRun>& run, IOBlock* block) {
  auto& w = world();
  std::shared_ptr<const std::function<void(bool)>> hook;
  {
    std::lock_guard lock(w.mu);
    // Copied once per run: a hook set after the thread has passed this point doesn't reach the
    // run, and the copy keeps the hook alive if it is replaced.
    hook = w.hook;
  }
  std::unique_lock lock(run->mu);
  for (;;) {
    // One at a time, asked = 1 and next = 0 let callback 0 play; next then becomes 1 and the
    // thread waits for another step. Free running ignores asked. After the last list only a stop
    // wakes the loop.
    run->cv.wait(lock, [&] {
      return run->stop ||
             (run->next < run->lists.size() && (run->feed == sa::Feed::FreeRunning || run->asked > run->next));
    });
    // Checked before playing, so a stop drops the callbacks that are left.
    if (run->stop) return;
    const auto& list = run->lists[run->next];
    run->in_block = true;
    lock.unlock();
    if (hook) (*hook)(true);
    (*block)(AudioBufferList(list.data(), list.size()));
    if (hook) (*hook)(false);
    {
      // The run's mutex is free here, so the two are never held together on this thread. Counting
      // before next moves on means that callbacks_played already includes a callback when io_step
      // returns for it.
      std::lock_guard world_lock(w.mu);
      ++w.played;
    }
    lock.lock();
    run->in_block = false;
    ++run->next;
    run->cv.notify_all();
  }
}

// Call it without the world's mutex, which the IO thread needs to finish its callback, and not
// from inside the block, where in_block could never clear. Callers first move the run out of its
// device, so no other call finds it there and joins the same thread.
void stop_run(const std::shared_ptr<IoRun>& run) {
  {
    std::unique_lock lock(run->mu);
    run->stop = true;
    run->cv.notify_all();
    run->cv.wait(lock, [&] { return !run->in_block; });
  }
  if (run->thread.joinable()) run->thread.join();
}

}  // namespace

bool available() { return true; }

// Only the process list has a size that varies. A tap format has its struct's size, and any other
// property answers 4 without a check of the object.
Status property_size(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size) {
  (void)qualifier;
  auto& w = world();
  if (object == kSystemObject && address.selector == property::kProcessObjectList) {
    read_logged("process_list_size");
    std::unique_lock lock(w.mu);
    // Only this size read can be held. The list is measured after the wait, so processes set
    // during the hold are counted.
    wait_if_held(lock, "process_list");
    if (w.list_status != kNoErr) return w.list_status;
    *size = uint32_t(w.processes.size() * sizeof(ObjectId));
    return kNoErr;
  }
  if (address.selector == property::kTapFormat) {
    *size = sizeof(StreamFormat);
    return kNoErr;
  }
  *size = 4;
  return kNoErr;
}

Status property_data(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size, void* data) {
  auto& w = world();
  const uint32_t sel = address.selector;
  if (object == kSystemObject) {
    if (sel == property::kProcessObjectList) {
      read_logged("process_list");
      std::lock_guard lock(w.mu);
      if (w.list_status != kNoErr) return w.list_status;
      // The list may have changed since its size was read. Room for 2 ids with 3 processes gives
      // the first 2; room for 3 with 1 process left gives 1, and *size says so.
      const size_t n = std::min<size_t>(*size / sizeof(ObjectId), w.processes.size());
      auto* out = static_cast<ObjectId*>(data);
      for (size_t i = 0; i < n; ++i) out[i] = w.processes[i].id;
      *size = uint32_t(n * sizeof(ObjectId));
      return kNoErr;
    }
    if (sel == property::kTranslatePidToProcess) {
      int32_t pid = 0;
      // The pid arrives as the raw bytes of the qualifier; any other length is refused before the
      // read is logged.
      if (qualifier.size() != sizeof(pid)) return kErrParam;
      std::memcpy(&pid, qualifier.data(), sizeof(pid));
      read_logged(fmt::format("translate_pid({})", pid));
      std::lock_guard lock(w.mu);
      auto it = w.pid_objects.find(pid);
      if (it == w.pid_objects.end()) return kErrBadObject;
      return put(it->second, size, data);
    }
    if (sel == property::kDefaultOutputDevice) {
      if (Status s = enter("default_output_device", "default_output_device(1)")) return s;
      std::lock_guard lock(w.mu);
      return put(w.output, size, data);
    }
    return kErrUnknownProperty;
  }
  if (sel == property::kTapFormat) {
    // enter has let go of the lock when it returns, so the tap is looked up afterwards. A tap
    // destroyed while this call was held gives kErrBadObject.
    if (Status s = enter("tap_format", fmt::format("tap_format({})", object))) return s;
    std::lock_guard lock(w.mu);
    if (!w.taps.count(object)) return kErrBadObject;
    // One format serves all taps and is read now, so set_tap_format also changes what existing
    // taps report.
    return put(w.format, size, data);
  }
  if (sel == property::kProcessPid || sel == property::kProcessIsRunningInput) {
    read_logged(fmt::format("{}({})", sel == property::kProcessPid ? "pid" : "running_input", object));
    std::lock_guard lock(w.mu);
    const auto* p = process(w, object);
    if (!p) return kErrBadObject;
    if (sel == property::kProcessPid) return p->pid ? put(*p->pid, size, data) : kErrUnknownProperty;
    return p->running_input ? put(*p->running_input, size, data) : kErrUnknownProperty;
  }
  return kErrUnknownProperty;
}

Status property_string(ObjectId object, const PropertyAddress& address, std::optional<std::string>* text) {
  auto& w = world();
  const uint32_t sel = address.selector;
  if (sel == property::kTapUid) {
    if (Status s = enter("tap_uid", fmt::format("tap_uid({})", object))) return s;
    std::lock_guard lock(w.mu);
    auto it = w.taps.find(object);
    if (it == w.taps.end()) return kErrBadObject;
    *text = it->second;
    return kNoErr;
  }
  if (sel == property::kDeviceUid) {
    if (Status s = enter("device_uid", fmt::format("device_uid({})", object))) return s;
    std::lock_guard lock(w.mu);
    // Only the current default output has a UID here; even an aggregate device made by this code
    // gives kErrBadObject.
    if (object != w.output) return kErrBadObject;
    *text = w.output_uid;
    return kNoErr;
  }
  if (sel == property::kProcessBundleId) {
    read_logged(fmt::format("bundle_id({})", object));
    std::lock_guard lock(w.mu);
    const auto* p = process(w, object);
    if (!p) return kErrBadObject;
    if (!p->bundle_id) return kErrUnknownProperty;
    // Reached only when bundle_id has a value: a missing one fails the read, while this flag makes
    // it succeed without a string.
    if (p->bundle_is_null) {
      text->reset();
    } else {
      *text = *p->bundle_id;
    }
    return kNoErr;
  }
  return kErrUnknownProperty;
}

Status create_process_tap(const TapDescription& description, ObjectId* tap) {
  const bool global = description.kind == TapDescription::Kind::GlobalExcluding;
  // An ordered failure returns before an id is used up, so the next tap that succeeds still gets
  // the next number in line.
  if (Status s = enter("create_process_tap", fmt::format("create_process_tap({} {}, {})", global ? "excluding" : "of",
                                                         joined(description.processes), description.name)))
    return s;
  auto& w = world();
  std::lock_guard lock(w.mu);
  *tap = w.next_tap++;
  w.taps[*tap] = fmt::format("stand-in-tap-{}", *tap);
  return kNoErr;
}

Status destroy_process_tap(ObjectId tap) {
  if (Status s = enter("destroy_process_tap", fmt::format("destroy_process_tap({})", tap))) return s;
  std::lock_guard lock(world().mu);
  return world().taps.erase(tap) ? kNoErr : kErrBadObject;
}

Status create_aggregate_device(const AggregateDescription& description, ObjectId* device) {
  std::vector<std::string> taps;
  for (const auto& t : description.taps) taps.push_back(t.uid + (t.drift_compensation ? " drift" : ""));
  if (Status s =
          enter("create_aggregate_device",
                fmt::format("create_aggregate_device({}, main {}, subdevices [{}], taps [{}]{}{}{})", description.name,
                            description.main_subdevice_uid, fmt::join(description.subdevice_uids, ","),
                            fmt::join(taps, ","), description.is_private ? ", private" : "",
                            description.stacked ? ", stacked" : "", description.tap_autostart ? ", autostart" : "")))
    return s;
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.last_aggregate = description;
  *device = w.next_device++;
  // Indexing alone creates the device, with no procs and no run.
  w.devices[*device];
  return kNoErr;
}

Status destroy_aggregate_device(ObjectId device) {
  if (Status s = enter("destroy_aggregate_device", fmt::format("destroy_aggregate_device({})", device))) return s;
  std::shared_ptr<IoRun> run;
  {
    std::lock_guard lock(world().mu);
    auto it = world().devices.find(device);
    if (it == world().devices.end()) return kErrBadObject;
    // Moved out under the lock but stopped after it is released, since stop_run must not hold the
    // world's mutex. The device is looked up again below, as it may have gone in between.
    run = std::move(it->second.run);
  }
  if (run) stop_run(run);
  // Declared before the lock so that it is destroyed after the unlock: whatever the blocks
  // captured is then released without the world's mutex held.
  std::map<IOProcId, IOBlock> gone;
  std::lock_guard lock(world().mu);
  auto it = world().devices.find(device);
  if (it == world().devices.end()) return kErrBadObject;
  gone = std::move(it->second.procs);
  world().devices.erase(it);
  return kNoErr;
}

Status create_io_proc(ObjectId device, IOBlock block, IOProcId* proc) {
  if (Status s = enter("create_io_proc", fmt::format("create_io_proc({})", device))) return s;
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto it = w.devices.find(device);
  if (it == w.devices.end()) return kErrBadObject;
  *proc = w.next_proc++;
  it->second.procs[*proc] = std::move(block);
  return kNoErr;
}

Status destroy_io_proc(ObjectId device, IOProcId proc) {
  if (Status s = enter("destroy_io_proc", fmt::format("destroy_io_proc({}, {})", device, proc))) return s;
  std::shared_ptr<IoRun> run;
  {
    std::lock_guard lock(world().mu);
    auto it = world().devices.find(device);
    if (it == world().devices.end() || !it->second.procs.count(proc)) return kErrBadObject;
    run = std::move(it->second.run);
  }
  // A proc destroyed while its device still runs stops it first.
  if (run) stop_run(run);
  // Outlives the lock below, so the block's captures are released after the unlock.
  IOBlock gone;
  std::lock_guard lock(world().mu);
  auto it = world().devices.find(device);
  if (it == world().devices.end() || !it->second.procs.count(proc)) return kErrBadObject;
  gone = std::move(it->second.procs[proc]);
  it->second.procs.erase(proc);
  return kNoErr;
}

Status device_start(ObjectId device, IOProcId proc) {
  if (Status s = enter("device_start", fmt::format("device_start({}, {})", device, proc))) return s;
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto it = w.devices.find(device);
  if (it == w.devices.end() || !it->second.procs.count(proc)) return kErrBadObject;
  // Starting a running device, or one with no script set, succeeds and plays nothing new. A script
  // left waiting stays for a later start.
  if (it->second.run || !w.script) return kNoErr;
  auto run = std::make_shared<IoRun>();
  // The script is used up by this start; a restart after device_stop plays nothing until
  // set_io_script is called again.
  run->script = std::move(*w.script);
  w.script.reset();
  run->feed = w.feed;
  for (const auto& callback : run->script) {
    std::vector<AudioBuffer> list;
    for (const auto& b : callback) {
      // Two channels of 480 frames hold 960 floats, so the size is 3840 bytes unless byte_size
      // replaces it. The pointer leads into run->script, which the run keeps alive.
      list.push_back({b.channels, b.byte_size.value_or(uint32_t(b.samples.size() * sizeof(float))),
                      b.null_data ? nullptr : b.samples.data()});
    }
    run->lists.push_back(std::move(list));
  }
  // Map entries don't move when others are added, so this pointer holds until the proc is erased,
  // and erasing comes after stop_run.
  IOBlock* block = &it->second.procs[proc];
  // The new thread first needs the world's mutex, held here until the return, so no callback plays
  // before the run is attached to the device.
  run->thread = std::thread([run, block] { play(run, block); });
  it->second.run = run;
  w.last_run = run;
  return kNoErr;
}

// The proc is only logged, not checked. A device that isn't running stops with success, and its
// procs stay for another start.
Status device_stop(ObjectId device, IOProcId proc) {
  if (Status s = enter("device_stop", fmt::format("device_stop({}, {})", device, proc))) return s;
  std::shared_ptr<IoRun> run;
  {
    std::lock_guard lock(world().mu);
    auto it = world().devices.find(device);
    if (it == world().devices.end()) return kErrBadObject;
    run = std::move(it->second.run);
  }
  if (run) stop_run(run);
  return kNoErr;
}

std::optional<std::string> start_thread(const std::string& name, std::function<void()> body, std::thread* thread) {
  // The status is ignored, so fail("start_thread") has no effect; failures come from fail_thread.
  // The call can still be held.
  enter("start_thread", fmt::format("start_thread({})", name));
  auto& w = world();
  {
    std::lock_guard lock(w.mu);
    if (!w.thread_error.empty()) return w.thread_error;
    // Counted before the thread exists, so live_objects sees it at once. The thread takes itself
    // off after the body returns, so the count is down by the time a join ends.
    ++w.threads;
  }
  *thread = std::thread([body = std::move(body)] {
    body();
    std::lock_guard lock(world().mu);
    --world().threads;
  });
  return std::nullopt;
}

std::optional<int32_t> parent_pid(int32_t pid) {
  read_logged(fmt::format("parent_pid({})", pid));
  std::lock_guard lock(world().mu);
  auto it = world().parents.find(pid);
  if (it == world().parents.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::audio

namespace platform::stand_in::audio {

using platform::audio::world;

void set_processes(std::vector<Process> processes) {
  std::lock_guard lock(world().mu);
  world().processes = std::move(processes);
}

void fail_process_list(Status status) {
  std::lock_guard lock(world().mu);
  world().list_status = status;
}

void set_pid_object(int32_t pid, ObjectId object) {
  std::lock_guard lock(world().mu);
  world().pid_objects[pid] = object;
}

void set_parent(int32_t pid, std::optional<int32_t> parent) {
  std::lock_guard lock(world().mu);
  world().parents[pid] = parent;
}

void set_tap_format(const platform::audio::StreamFormat& format) {
  std::lock_guard lock(world().mu);
  world().format = format;
}

platform::audio::StreamFormat float_format(double rate, uint32_t channels) {
  platform::audio::StreamFormat f;
  f.sample_rate = rate;
  f.format_id = platform::audio::fourcc("lpcm");
  f.format_flags = 0x9;  // float, packed
  // A packet is one frame, so both sizes agree: 2 channels of 4 bytes make 8.
  f.bytes_per_packet = 4 * channels;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 4 * channels;
  f.channels_per_frame = channels;
  f.bits_per_channel = 32;
  return f;
}

void set_output_device(ObjectId device, std::string uid) {
  std::lock_guard lock(world().mu);
  world().output = device;
  world().output_uid = std::move(uid);
}

void fail(const std::string& call, Status status) {
  std::lock_guard lock(world().mu);
  if (status == platform::audio::kNoErr) {
    world().failures.erase(call);
  } else {
    world().failures[call] = status;
  }
}

void fail_thread(std::string error) {
  std::lock_guard lock(world().mu);
  world().thread_error = std::move(error);
}

std::vector<std::string> calls() {
  std::lock_guard lock(world().mu);
  return world().calls;
}

std::vector<std::string> process_reads() {
  std::lock_guard lock(world().mu);
  return world().process_reads;
}

void clear_calls() {
  std::lock_guard lock(world().mu);
  world().calls.clear();
  world().process_reads.clear();
}

platform::audio::AggregateDescription last_aggregate() {
  std::lock_guard lock(world().mu);
  return world().last_aggregate;
}

// One tap and one device with one proc and a run count as 4, and a thread from start_thread makes
// 5. A run counts until it is stopped, even after its script has played out.
size_t live_objects() {
  std::lock_guard lock(world().mu);
  auto& w = world();
  size_t n = w.taps.size() + w.devices.size() + w.threads;
  for (const auto& [id, d] : w.devices) n += d.procs.size() + (d.run ? 1 : 0);
  return n;
}

void hold(const std::string& call) {
  std::lock_guard lock(world().mu);
  world().hold = call;
}

bool await_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(world().mu);
  return world().cv.wait_for(lock, limit, [] { return world().held; });
}

void release_hold() {
  std::lock_guard lock(world().mu);
  world().released = true;
  world().cv.notify_all();
}

void set_io_script(std::vector<Callback> script, Feed feed) {
  std::lock_guard lock(world().mu);
  // Replaces a script that hasn't started yet and leaves a running one alone. An empty script
  // still starts an IO thread, which then only waits for the stop.
  world().script = std::move(script);
  world().feed = feed;
}

bool io_step() {
  std::shared_ptr<platform::audio::IoRun> run;
  {
    std::lock_guard lock(world().mu);
    run = world().last_run;
  }
  if (!run) return false;
  std::unique_lock lock(run->mu);
  if (run->stop || run->asked >= run->lists.size()) return false;
  // With two callbacks the first step asks for 1 and returns once next reaches 1, the second does
  // the same with 2, and a third returns false above. A stop also ends the wait, so a step can't
  // hang on a stopped device.
  const size_t target = ++run->asked;
  run->cv.notify_all();
  run->cv.wait(lock, [&] { return run->next >= target || run->stop; });
  return run->next >= target;
}

bool await_script_played(std::chrono::milliseconds limit) {
  std::shared_ptr<platform::audio::IoRun> run;
  {
    std::lock_guard lock(world().mu);
    run = world().last_run;
  }
  if (!run) return false;
  std::unique_lock lock(run->mu);
  // last_run outlives device_stop, so a script that finished still gives true afterwards. A run
  // stopped halfway uses up the whole limit and gives false.
  return run->cv.wait_for(lock, limit, [&] { return run->next >= run->lists.size(); });
}

uint64_t callbacks_played() {
  std::lock_guard lock(world().mu);
  return world().played;
}

void on_io_thread(std::function<void(bool entering)> hook) {
  std::lock_guard lock(world().mu);
  // An empty function becomes a null pointer, which play skips. Set the hook before device_start,
  // since a run picks it up only once.
  world().hook = hook ? std::make_shared<const std::function<void(bool)>>(std::move(hook)) : nullptr;
}

namespace {
float wave(size_t i, uint32_t c) { return float(std::sin(double(i) / 8 + c)); }
}  // namespace

// Samples go frame by frame: with 2 channels, frame 3 sits at indices 6 and 7. Passing the frames
// already made as `start` carries the wave on without a jump.
Callback sine_interleaved(uint32_t channels, size_t frames, size_t start) {
  Buffer b;
  b.channels = channels;
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) b.samples.push_back(wave(start + i, c));
  return {b};
}

Callback sine_per_channel(uint32_t channels, size_t frames, size_t start) {
  Callback out;
  for (uint32_t c = 0; c < channels; ++c) {
    // channels keeps its default of 1, one buffer for each channel.
    Buffer b;
    for (size_t i = 0; i < frames; ++i) b.samples.push_back(wave(start + i, c));
    out.push_back(std::move(b));
  }
  return out;
}

// Runs are collected under the lock, then stopped without it, and only then is the state cleared,
// because a playing thread still points into its device's procs. The count of start_thread threads
// is left alone: those threads may still be running and each takes itself off, which would wrap a
// zeroed count.
void reset() {
  std::vector<std::shared_ptr<platform::audio::IoRun>> runs;
  {
    std::lock_guard lock(world().mu);
    for (auto& [id, d] : world().devices)
      if (d.run) runs.push_back(std::move(d.run));
  }
  for (auto& run : runs) platform::audio::stop_run(run);
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.processes.clear();
  w.list_status = platform::audio::kNoErr;
  w.pid_objects.clear();
  w.parents.clear();
  w.format = float_format(48000, 2);
  w.output = 73;
  w.output_uid = "stand-in-speakers";
  w.failures.clear();
  w.thread_error.clear();
  w.calls.clear();
  w.process_reads.clear();
  w.last_aggregate = {};
  w.taps.clear();
  w.devices.clear();
  // Numbering starts over, so the ids in the logs are the same after each reset: the first tap is
  // 100 again.
  w.next_tap = 100;
  w.next_device = 200;
  w.next_proc = 1;
  w.hold.reset();
  w.held = false;
  w.released = true;
  w.script.reset();
  w.feed = Feed::FreeRunning;
  w.last_run.reset();
  w.played = 0;
  w.hook.reset();
}

}  // namespace platform::stand_in::audio
