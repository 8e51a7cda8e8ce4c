// The audio hardware on PipeWire. Process objects are PipeWire's clients; the
// output device is the default sink; a process tap is a capture stream linked
// to the output streams it hears, made when its aggregate device starts. The
// object ids are ours: a kind in the top byte over PipeWire's own id, or a
// count for taps and aggregate devices.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/audio_hardware.h"
#include "platform/linux/pipewire_graph.h"

namespace platform::audio {
namespace {

namespace pw = pipewire;

enum class Kind : uint32_t { Process = 1, Device = 2, Tap = 3, Aggregate = 4 };
constexpr uint32_t kKindShift = 24;
constexpr uint32_t kLocalMask = (1u << kKindShift) - 1;

constexpr ObjectId object_id(Kind kind, uint32_t local) {
  return (uint32_t(kind) << kKindShift) | (local & kLocalMask);
}
constexpr bool is(ObjectId object, Kind kind) { return (object >> kKindShift) == uint32_t(kind); }
constexpr uint32_t local_of(ObjectId object) { return object & kLocalMask; }

// Float, packed.
constexpr uint32_t kFloatPackedFlags = 0x1 | 0x8;
constexpr uint32_t kTapChannels = 2;

struct Tap {
  TapDescription description;
  std::string uid;
  uint32_t rate = 0;
};

struct Aggregate {
  ObjectId tap = 0;
  std::string name;
  IOProcId proc = 0;
  std::unique_ptr<IOBlock> block;
  std::unique_ptr<pw::CaptureStream> stream;
  bool running = false;
};

struct Devices {
  std::mutex mutex;
  uint32_t next = 1;
  std::map<ObjectId, Tap> taps;
  std::map<ObjectId, std::shared_ptr<Aggregate>> aggregates;
};

Devices& devices() {
  static Devices* d = new Devices;
  return *d;
}

StreamFormat tap_format(uint32_t rate) {
  StreamFormat format;
  format.sample_rate = rate;
  format.format_id = fourcc("lpcm");
  format.format_flags = kFloatPackedFlags;
  format.bytes_per_packet = 4 * kTapChannels;
  format.frames_per_packet = 1;
  format.bytes_per_frame = 4 * kTapChannels;
  format.channels_per_frame = kTapChannels;
  format.bits_per_channel = 32;
  return format;
}

// A property's value as bytes, or a status.
struct Value {
  Status status = kNoErr;
  std::vector<std::byte> bytes;
};

template <typename T>
Value value_of(const T& v) {
  Value value;
  value.bytes.resize(sizeof(T));
  std::memcpy(value.bytes.data(), &v, sizeof(T));
  return value;
}

Value failed(Status status) { return {status, {}}; }

Value system_value(uint32_t selector, std::span<const std::byte> qualifier) {
  if (!pw::connect()) {
    // Without a daemon there are no processes and no output device.
    if (selector == property::kProcessObjectList) return {};
    if (selector == property::kDefaultOutputDevice || selector == property::kTranslatePidToProcess)
      return value_of(ObjectId(0));
    return failed(kErrUnknownProperty);
  }
  switch (selector) {
    case property::kProcessObjectList: {
      std::vector<ObjectId> ids;
      for (const auto& client : pw::clients()) ids.push_back(object_id(Kind::Process, client.id));
      Value value;
      value.bytes.resize(ids.size() * sizeof(ObjectId));
      if (!ids.empty()) std::memcpy(value.bytes.data(), ids.data(), value.bytes.size());
      return value;
    }
    case property::kTranslatePidToProcess: {
      if (qualifier.size() != sizeof(int32_t)) return failed(kErrBadPropertySize);
      int32_t pid = 0;
      std::memcpy(&pid, qualifier.data(), sizeof(pid));
      for (const auto& client : pw::clients())
        if (client.pid == pid) return value_of(object_id(Kind::Process, client.id));
      return value_of(ObjectId(0));
    }
    case property::kDefaultOutputDevice: {
      const auto sink = pw::default_sink();
      return value_of(sink ? object_id(Kind::Device, sink->id) : ObjectId(0));
    }
    default: return failed(kErrUnknownProperty);
  }
}

Value process_value(ObjectId object, uint32_t selector) {
  const auto client = pw::client(local_of(object));
  if (!client) return failed(kErrBadObject);
  switch (selector) {
    case property::kProcessPid: return client->pid < 0 ? failed(kErrUnknownProperty) : value_of(client->pid);
    case property::kProcessIsRunningInput: return value_of(uint32_t(client->running_input));
    default: return failed(kErrUnknownProperty);
  }
}

Value tap_value(ObjectId object, uint32_t selector) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  const auto tap = d.taps.find(object);
  if (tap == d.taps.end()) return failed(kErrBadObject);
  if (selector == property::kTapFormat) return value_of(tap_format(tap->second.rate));
  return failed(kErrUnknownProperty);
}

Value value(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier) {
  if (object == kSystemObject) return system_value(address.selector, qualifier);
  if (is(object, Kind::Process)) return process_value(object, address.selector);
  if (is(object, Kind::Tap)) return tap_value(object, address.selector);
  if (is(object, Kind::Device) || is(object, Kind::Aggregate)) {
    if (is(object, Kind::Device) && !pw::sink(local_of(object))) return failed(kErrBadObject);
    return failed(kErrUnknownProperty);
  }
  return failed(kErrBadObject);
}

std::optional<std::string> string_value(ObjectId object, uint32_t selector, Status* status) {
  *status = kNoErr;
  if (is(object, Kind::Process)) {
    const auto client = pw::client(local_of(object));
    if (!client)
      *status = kErrBadObject;
    else if (selector != property::kProcessBundleId)
      *status = kErrUnknownProperty;
    else
      return client->app_id;
  } else if (is(object, Kind::Device)) {
    const auto sink = pw::sink(local_of(object));
    if (!sink)
      *status = kErrBadObject;
    else if (selector != property::kDeviceUid)
      *status = kErrUnknownProperty;
    else
      return sink->name;
  } else if (is(object, Kind::Tap)) {
    Devices& d = devices();
    std::lock_guard lock(d.mutex);
    const auto tap = d.taps.find(object);
    if (tap == d.taps.end())
      *status = kErrBadObject;
    else if (selector != property::kTapUid)
      *status = kErrUnknownProperty;
    else
      return tap->second.uid;
  } else {
    *status = object == kSystemObject || is(object, Kind::Aggregate) ? kErrUnknownProperty : kErrBadObject;
  }
  return std::nullopt;
}

std::shared_ptr<Aggregate> aggregate(ObjectId device) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  const auto it = d.aggregates.find(device);
  return it == d.aggregates.end() ? nullptr : it->second;
}

// The clients a tap's description names, as PipeWire's ids.
pw::Coverage coverage_of(const TapDescription& description) {
  pw::Coverage coverage;
  coverage.global = description.kind == TapDescription::Kind::GlobalExcluding;
  for (const ObjectId process : description.processes)
    if (is(process, Kind::Process)) coverage.clients.push_back(local_of(process));
  return coverage;
}

}  // namespace

Status property_size(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size) {
  if (!size) return kErrParam;
  const Value v = value(object, address, qualifier);
  if (v.status != kNoErr) return v.status;
  *size = uint32_t(v.bytes.size());
  return kNoErr;
}

Status property_data(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size, void* data) {
  if (!size || (!data && *size > 0)) return kErrParam;
  const Value v = value(object, address, qualifier);
  if (v.status != kNoErr) return v.status;
  // A list is cut to the room given; a scalar needs all of its bytes.
  const bool list = object == kSystemObject && address.selector == property::kProcessObjectList;
  if (!list && *size < v.bytes.size()) return kErrBadPropertySize;
  const uint32_t n = list ? std::min<uint32_t>(*size / sizeof(ObjectId) * sizeof(ObjectId), uint32_t(v.bytes.size()))
                          : uint32_t(v.bytes.size());
  if (n > 0) std::memcpy(data, v.bytes.data(), n);
  *size = n;
  return kNoErr;
}

Status property_string(ObjectId object, const PropertyAddress& address, std::optional<std::string>* text) {
  if (!text) return kErrParam;
  Status status = kNoErr;
  auto found = string_value(object, address.selector, &status);
  if (status != kNoErr) return status;
  *text = std::move(found);
  return kNoErr;
}

Status create_process_tap(const TapDescription& description, ObjectId* tap) {
  if (!tap) return kErrParam;
  if (!pw::connect()) return pw::kErrNoDaemon;
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  const uint32_t n = d.next++;
  const ObjectId id = object_id(Kind::Tap, n);
  d.taps[id] = Tap{description, "velk-tap-" + std::to_string(::getpid()) + "-" + std::to_string(n), pw::clock_rate()};
  *tap = id;
  return kNoErr;
}

Status destroy_process_tap(ObjectId tap) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  if (!is(tap, Kind::Tap) || d.taps.erase(tap) == 0) return kErrBadObject;
  for (auto& [id, aggregate] : d.aggregates)
    if (aggregate->tap == tap) aggregate->tap = 0;
  return kNoErr;
}

Status create_aggregate_device(const AggregateDescription& description, ObjectId* device) {
  if (!device) return kErrParam;
  if (description.taps.empty()) return kErrParam;
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  const auto tap = std::find_if(d.taps.begin(), d.taps.end(),
                                [&](const auto& entry) { return entry.second.uid == description.taps.front().uid; });
  if (tap == d.taps.end()) return kErrBadObject;
  // The main sub-device names the clock; on PipeWire the graph's driver is it.
  auto made = std::make_shared<Aggregate>();
  made->tap = tap->first;
  made->name = description.name;
  const ObjectId id = object_id(Kind::Aggregate, d.next++);
  d.aggregates[id] = std::move(made);
  *device = id;
  return kNoErr;
}

Status destroy_aggregate_device(ObjectId device) {
  std::shared_ptr<Aggregate> found;
  {
    Devices& d = devices();
    std::lock_guard lock(d.mutex);
    const auto it = d.aggregates.find(device);
    if (it == d.aggregates.end()) return kErrBadObject;
    found = std::move(it->second);
    d.aggregates.erase(it);
  }
  // The stream, its links and the block go with it.
  if (found->stream && found->running) found->stream->stop();
  found->stream.reset();
  return kNoErr;
}

Status create_io_proc(ObjectId device, IOBlock block, IOProcId* proc) {
  if (!proc || !block) return kErrParam;
  const auto found = aggregate(device);
  if (!found) return kErrBadObject;
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  if (found->block) return kErrUnsupported;  // one IO proc per device
  found->block = std::make_unique<IOBlock>(std::move(block));
  found->proc = d.next++;
  *proc = found->proc;
  return kNoErr;
}

Status destroy_io_proc(ObjectId device, IOProcId proc) {
  const auto found = aggregate(device);
  if (!found) return kErrBadObject;
  if (!found->block || found->proc != proc) return kErrParam;
  if (found->running) {
    found->stream->stop();
    found->running = false;
  }
  found->block.reset();
  found->proc = 0;
  return kNoErr;
}

Status device_start(ObjectId device, IOProcId proc) {
  const auto found = aggregate(device);
  if (!found) return kErrBadObject;
  if (!found->block || found->proc != proc) return kErrParam;
  if (found->running) return kNoErr;
  if (!found->stream) {
    std::optional<Tap> tap;
    {
      Devices& d = devices();
      std::lock_guard lock(d.mutex);
      if (const auto it = d.taps.find(found->tap); it != d.taps.end()) tap = it->second;
    }
    if (!tap) return kErrBadObject;
    Status status = kNoErr;
    found->stream = pw::CaptureStream::create(found->name.empty() ? tap->description.name : found->name,
                                              coverage_of(tap->description), tap->rate, kTapChannels, &status);
    if (!found->stream) return status;
  }
  const Status status = found->stream->start(found->block.get());
  found->running = status == kNoErr;
  return status;
}

Status device_stop(ObjectId device, IOProcId proc) {
  const auto found = aggregate(device);
  if (!found) return kErrBadObject;
  if (!found->block || found->proc != proc) return kErrParam;
  if (!found->running) return kNoErr;
  found->running = false;
  return found->stream->stop();
}

std::optional<std::string> start_thread(const std::string& name, std::function<void()> body, std::thread* thread) {
  // The system shows 15 bytes of a thread's name.
  std::string shown = name.substr(0, 15);
  try {
    *thread = std::thread([shown = std::move(shown), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), shown.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

std::optional<int32_t> parent_pid(int32_t pid) {
  if (pid < 1) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string stat = whole.str();
  // "PID (NAME) STATE PPID ...": the name may hold anything, ")" too.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long long parent = -1;
  if (!(rest >> state >> parent) || parent < 0 || parent > INT32_MAX) return std::nullopt;
  return int32_t(parent);
}

}  // namespace platform::audio
