#pragma once
// What the PipeWire graph's two halves share: the connection and the records
// the registry keeps (pipewire_graph.cpp), and the capture streams with their
// links (pipewire_capture.cpp). Only those two include it.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pipewire/pipewire.h>

#include "platform/linux/pipewire_graph.h"

namespace platform::audio::pipewire {

inline constexpr const char* kOutputStream = "Stream/Output/Audio";
inline constexpr const char* kInputStream = "Stream/Input/Audio";
inline constexpr const char* kSink = "Audio/Sink";
// How long the daemon may take to answer a round trip.
inline constexpr int64_t kAnswerTimeoutNs = 3'000'000'000;

struct ClientRec {
  int32_t sec_pid = -1;
  int32_t app_pid = -1;
  std::string app_id;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct NodeRec {
  uint32_t client = SPA_ID_INVALID;
  std::string media_class;
  std::string name;
  bool running = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct PortRec {
  uint32_t node = SPA_ID_INVALID;
  bool output = false;
  bool monitor = false;
  std::string channel;
};

// One connection to a daemon, with the records its registry keeps. When its
// daemon goes away it is marked dead and no longer read; it lives on, with its
// core, until the last of its streams is torn down, which never touches the
// connection made after it.
struct Connection {
  // Under the loop's lock, on PipeWire's thread.
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  pw_proxy* metadata = nullptr;
  spa_hook metadata_listener{};
  int sync_seq = -1;
  int syncs_left = 0;
  // The round trips waited on that the daemon has not answered yet.
  std::set<int> awaited;
  std::set<CaptureStream::State*> streams;
  // Up once the connect's round trips are in; down for good when the daemon
  // goes away.
  std::atomic<bool> alive{false};
  std::atomic<bool> dead{false};

  // Written on PipeWire's thread under the graph's `data` too; read anywhere
  // under `data`.
  std::map<uint32_t, std::unique_ptr<ClientRec>> clients;
  std::map<uint32_t, std::unique_ptr<NodeRec>> nodes;
  std::map<uint32_t, PortRec> ports;
  std::string default_sink;
  uint32_t rate = 0;
};

struct Graph {
  std::mutex connecting;  // one connect at a time
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_loop* data_loop = nullptr;
  std::optional<std::chrono::steady_clock::time_point> timed_out;  // under `connecting`

  // Under the loop's lock: every connection not let go yet, the current one
  // and the dead ones that still have streams.
  std::vector<std::unique_ptr<Connection>> connections;

  std::mutex data;
  // The connection that is read: changed under both the loop's lock and
  // `data`, read under either.
  Connection* current = nullptr;
};

// The one connection of this process.
Graph& graph();

struct CaptureStream::State {
  Connection* connection = nullptr;
  std::string name;
  Coverage coverage;
  uint32_t rate = 0;
  uint32_t channels = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::atomic<const IOBlock*> block{nullptr};
  std::atomic<bool> running{false};
  // Being torn down: linked no more. Under the loop's lock.
  bool closing = false;
  // (output port, our input port) -> the link's proxy; on PipeWire's thread.
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;
};

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// Links each capture stream of a connection to what it covers now; on
// PipeWire's thread, under the loop's lock, after every node or port that
// comes or goes.
void relink(Connection& c, CaptureStream::State& s);
void relink_all(Connection& c);
// Waits, under the loop's lock, until the daemon has answered everything sent
// to it so far: false when the deadline passes or the daemon goes away first.
bool round_trip(Graph& g, Connection& c, timespec deadline);
// Disconnects a connection that is neither current nor holds a stream, and
// lets it go; under the loop's lock.
void let_go_if_unused(Graph& g, Connection* c);

}  // namespace platform::audio::pipewire
