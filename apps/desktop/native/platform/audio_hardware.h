#pragma once
// The audio hardware: its objects and their properties, process taps,
// aggregate devices and their IO procs, and the process table the taps use to
// find a process's descendants. Every call answers a status, 0 for success;
// a failed call's status is a signed 32-bit code whose four bytes are often
// characters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace platform::audio {

using ObjectId = uint32_t;
using Status = int32_t;
using IOProcId = uint64_t;

inline constexpr Status kNoErr = 0;
// The hardware's own object, whose properties list the processes and name the
// default output device.
inline constexpr ObjectId kSystemObject = 1;

// A four-character code as one big-endian number: fourcc("prs#").
constexpr uint32_t fourcc(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

// Scopes and the main element of a property address.
inline constexpr uint32_t kScopeGlobal = fourcc("glob");
inline constexpr uint32_t kScopeInput = fourcc("inpt");
inline constexpr uint32_t kScopeOutput = fourcc("outp");
inline constexpr uint32_t kElementMain = 0;

// The properties the program reads.
namespace property {
inline constexpr uint32_t kProcessObjectList = fourcc("prs#");      // system: ObjectId[]
inline constexpr uint32_t kTranslatePidToProcess = fourcc("id2p");  // system, qualifier pid: ObjectId
inline constexpr uint32_t kDefaultOutputDevice = fourcc("dOut");    // system: ObjectId
inline constexpr uint32_t kProcessPid = fourcc("ppid");             // process: int32
inline constexpr uint32_t kProcessBundleId = fourcc("pbid");        // process: string
inline constexpr uint32_t kProcessIsRunningInput = fourcc("piri");  // process: uint32
inline constexpr uint32_t kDeviceUid = fourcc("uid ");              // device: string
inline constexpr uint32_t kTapUid = fourcc("tuid");                 // tap: string
inline constexpr uint32_t kTapFormat = fourcc("tfmt");              // tap: StreamFormat
}  // namespace property

// Statuses the hardware answers.
inline constexpr Status kErrBadObject = Status(fourcc("!obj"));
inline constexpr Status kErrUnknownProperty = Status(fourcc("who?"));
inline constexpr Status kErrBadPropertySize = Status(fourcc("!siz"));
inline constexpr Status kErrUnsupported = Status(fourcc("!op "));  // NOLINT: the code's own spelling
inline constexpr Status kErrParam = -50;

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = kElementMain;
};

// A stream's format, laid out as the hardware gives it (40 bytes).
struct StreamFormat {
  double sample_rate = 0;
  uint32_t format_id = 0;  // fourcc("lpcm")
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamFormat) == 40);

// Which processes' output a tap hears. Both kinds mix down to stereo, are
// private to this process and leave the sound audible.
struct TapDescription {
  enum class Kind {
    // Every process's output except `processes`.
    GlobalExcluding,
    // The output of `processes` only.
    Processes,
  };
  Kind kind = Kind::GlobalExcluding;
  std::vector<ObjectId> processes;
  std::string name;
};

// A private aggregate device holding one tap as its input, clocked by the
// output device.
struct AggregateDescription {
  std::string name;
  std::string uid;  // fresh for every device
  std::string main_subdevice_uid;
  bool is_private = true;
  bool stacked = false;
  bool tap_autostart = true;
  std::vector<std::string> subdevice_uids;
  struct SubTap {
    std::string uid;
    bool drift_compensation = true;
  };
  std::vector<SubTap> taps;
};

// One IO cycle's input: each buffer holds `channels` interleaved channels of
// 32-bit float samples; `data` may be null.
struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t byte_size = 0;
  const void* data = nullptr;
};
using AudioBufferList = std::span<const AudioBuffer>;

// Runs on the hardware's IO thread once per cycle: it may not block, lock,
// allocate or log. The hardware keeps the callable, and what it holds, until
// its IO proc is destroyed.
using IOBlock = std::function<void(AudioBufferList input)>;

// Whether the hardware can be reached at all: false when the library that
// reaches it cannot be loaded, every call then failing.
bool available();

// The size in bytes of a property's value.
Status property_size(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size);
// Reads a property's value into `data`, `*size` bytes at most; `*size` is
// then the bytes written.
Status property_data(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size, void* data);
// Reads a string property: nothing in `*text` when the hardware gives no
// string.
Status property_string(ObjectId object, const PropertyAddress& address, std::optional<std::string>* text);

Status create_process_tap(const TapDescription& description, ObjectId* tap);
Status destroy_process_tap(ObjectId tap);
Status create_aggregate_device(const AggregateDescription& description, ObjectId* device);
Status destroy_aggregate_device(ObjectId device);
// Installs `block` as the device's IO proc, run on the hardware's IO thread.
Status create_io_proc(ObjectId device, IOBlock block, IOProcId* proc);
Status destroy_io_proc(ObjectId device, IOProcId proc);
// Starts the device's IO; cycles reach the block until `device_stop` returns.
Status device_start(ObjectId device, IOProcId proc);
Status device_stop(ObjectId device, IOProcId proc);

// Starts a thread named `name` (as the system shows it) running `body`; the
// system's text for the failure when it cannot be made.
std::optional<std::string> start_thread(const std::string& name, std::function<void()> body, std::thread* thread);

// A process's parent from the process table; nothing when the record cannot
// be read whole.
std::optional<int32_t> parent_pid(int32_t pid);

}  // namespace platform::audio
