#pragma once
// The PipeWire graph as the audio hardware sees it: one connection at a time
// per process, on PipeWire's own thread, that keeps the clients, the default
// sink and the clock rate current from the registry, so reading them never
// waits on the daemon; and the capture streams that taps are made of.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"

namespace platform::audio::pipewire {

// No daemon answers: the connect failed, or its round trip timed out.
inline constexpr Status kErrNoDaemon = Status(fourcc("nopw"));

// A PipeWire client, the graph's "process".
struct Client {
  uint32_t id = 0;
  // From `pipewire.sec.pid`, else `application.process.id`; -1 when neither.
  int32_t pid = -1;
  // `application.id`, or empty.
  std::string app_id;
  // One of its capture nodes (Stream/Input/Audio) is running.
  bool running_input = false;
};

struct Sink {
  uint32_t id = 0;
  std::string name;  // node.name
};

// Connects to the daemon unless connected (the connect and its first round
// trip are bounded): false when no daemon answers. A connection whose daemon
// went away is replaced by a new one.
bool connect();
// The clients as last heard, in id order; empty when not connected.
std::vector<Client> clients();
std::optional<Client> client(uint32_t id);
// The default sink: the metadata's "default.audio.sink", else the first
// Audio/Sink node.
std::optional<Sink> default_sink();
std::optional<Sink> sink(uint32_t id);
// The graph's clock rate (the daemon's default.clock.rate).
uint32_t clock_rate();

// Which output streams a capture stream is linked to.
struct Coverage {
  // Every Stream/Output/Audio node but those of `clients` and of this
  // process; otherwise only those of `clients`.
  bool global = true;
  std::vector<uint32_t> clients;
};

// A capture stream (F32, `channels` interleaved, at `rate`) that runs even
// when unlinked and is linked by us to the output streams it covers,
// following new ones as they appear. Made inactive; the block runs on
// PipeWire's data thread between `start` and `stop`.
class CaptureStream {
 public:
  static std::unique_ptr<CaptureStream> create(const std::string& name, const Coverage& coverage, uint32_t rate,
                                               uint32_t channels, Status* status);
  ~CaptureStream();  // drops its links, then the stream
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // `block` must outlive the stream's running; it is read only on the data thread.
  Status start(const IOBlock* block);
  // After its return no callback runs the block.
  Status stop();

  struct State;

 private:
  explicit CaptureStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::audio::pipewire
