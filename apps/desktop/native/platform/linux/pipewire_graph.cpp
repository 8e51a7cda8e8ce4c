#include "platform/linux/pipewire_graph.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

// PipeWire's interface macros (pw_core_sync, pw_registry_bind, ...) are
// statement expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace platform::audio::pipewire {
namespace {

constexpr int64_t kConnectTimeoutNs = 3'000'000'000;
// After a daemon that did not answer in time, no new try for this long, so
// that a hung daemon does not hold every reader.
constexpr auto kRetryAfterTimeout = std::chrono::seconds(30);
constexpr const char* kOutputStream = "Stream/Output/Audio";
constexpr const char* kInputStream = "Stream/Input/Audio";
constexpr const char* kSink = "Audio/Sink";

std::string prop(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

int32_t pid_in(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > INT32_MAX) return -1;
  return int32_t(value);
}

uint32_t id_in(const std::string& text) {
  const int32_t value = pid_in(text);
  return value < 0 ? SPA_ID_INVALID : uint32_t(value);
}

// The "name" of a metadata value such as {"name":"alsa_output.pci"}.
std::string json_name(const char* value) {
  if (!value) return "";
  const std::string text = value;
  auto at = text.find("\"name\"");
  if (at == std::string::npos) return "";
  at = text.find('"', text.find(':', at + 6));
  if (at == std::string::npos) return "";
  std::string name;
  for (size_t i = at + 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    name += text[i];
  }
  return name;
}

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

struct Graph {
  std::mutex connecting;  // one connect at a time
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_loop* data_loop = nullptr;
  std::atomic<bool> alive{false};
  std::optional<std::chrono::steady_clock::time_point> timed_out;  // under `connecting`

  // Under the loop's lock, on PipeWire's thread.
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  pw_proxy* metadata = nullptr;
  spa_hook metadata_listener{};
  int sync_seq = -1;
  int syncs_left = 0;
  bool failed = false;
  std::set<CaptureStream::State*> streams;

  // Written on PipeWire's thread under `data` too; read anywhere under `data`.
  std::mutex data;
  std::map<uint32_t, std::unique_ptr<ClientRec>> clients;
  std::map<uint32_t, std::unique_ptr<NodeRec>> nodes;
  std::map<uint32_t, PortRec> ports;
  std::string default_sink;
  uint32_t rate = 0;
};

Graph& graph() {
  static Graph* g = new Graph;  // lives as long as the process: its thread may outlive main
  return *g;
}

void relink_all();

}  // namespace

struct CaptureStream::State {
  std::string name;
  Coverage coverage;
  uint32_t rate = 0;
  uint32_t channels = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::atomic<const IOBlock*> block{nullptr};
  std::atomic<bool> running{false};
  // (output port, our input port) -> the link's proxy; on PipeWire's thread.
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;
};

namespace {

// ---- the tap's links ----------------------------------------------------

struct PortRef {
  uint32_t id;
  const std::string* channel;
};

std::vector<PortRef> ports_of(const Graph& g, uint32_t node, bool output) {
  std::vector<PortRef> found;
  for (const auto& [id, port] : g.ports)
    if (port.node == node && port.output == output && !port.monitor) found.push_back({id, &port.channel});
  return found;
}

bool covers(const Graph& g, const Coverage& coverage, const NodeRec& node) {
  const bool listed =
      std::find(coverage.clients.begin(), coverage.clients.end(), node.client) != coverage.clients.end();
  if (!coverage.global) return listed;
  if (listed) return false;
  const auto client = g.clients.find(node.client);
  if (client == g.clients.end()) return true;
  const int32_t pid = client->second->sec_pid >= 0 ? client->second->sec_pid : client->second->app_pid;
  return pid != int32_t(::getpid());
}

void drop_link(pw_proxy* link) {
  // Destroying our proxy of a link we made destroys the link.
  pw_proxy_destroy(link);
}

// Links every output port of the covered streams to our input ports: the same
// channel, else a mono source to every input, else by position.
void relink(Graph& g, CaptureStream::State& s) {
  std::set<std::pair<uint32_t, uint32_t>> wanted;
  const uint32_t own = pw_stream_get_node_id(s.stream);
  const auto inputs = own == SPA_ID_INVALID ? std::vector<PortRef>{} : ports_of(g, own, false);
  if (!inputs.empty()) {
    for (const auto& [id, node] : g.nodes) {
      if (node->media_class != kOutputStream || !covers(g, s.coverage, *node)) continue;
      const auto outputs = ports_of(g, id, true);
      for (size_t i = 0; i < outputs.size(); ++i) {
        bool matched = false;
        for (const auto& input : inputs)
          if (!outputs[i].channel->empty() && *input.channel == *outputs[i].channel) {
            wanted.insert({outputs[i].id, input.id});
            matched = true;
          }
        if (matched) continue;
        if (outputs.size() == 1)
          for (const auto& input : inputs) wanted.insert({outputs[i].id, input.id});
        else
          wanted.insert({outputs[i].id, inputs[i % inputs.size()].id});
      }
    }
  }
  for (auto it = s.links.begin(); it != s.links.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    drop_link(it->second);
    it = s.links.erase(it);
  }
  for (const auto& pair : wanted) {
    if (s.links.count(pair)) continue;
    const std::string out_node = std::to_string(g.ports.at(pair.first).node);
    const std::string out_port = std::to_string(pair.first);
    const std::string in_node = std::to_string(own);
    const std::string in_port = std::to_string(pair.second);
    const spa_dict_item items[] = {
        {PW_KEY_LINK_OUTPUT_NODE, out_node.c_str()},
        {PW_KEY_LINK_OUTPUT_PORT, out_port.c_str()},
        {PW_KEY_LINK_INPUT_NODE, in_node.c_str()},
        {PW_KEY_LINK_INPUT_PORT, in_port.c_str()},
        {PW_KEY_OBJECT_LINGER, "false"},
    };
    const spa_dict dict{0, uint32_t(std::size(items)), items};
    auto* link = static_cast<pw_proxy*>(
        pw_core_create_object(g.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
    if (link) s.links.emplace(pair, link);
  }
}

void relink_all() {
  Graph& g = graph();
  for (auto* s : g.streams) relink(g, *s);
}

// ---- the registry -------------------------------------------------------

void on_client_info(void* data, const pw_client_info* info) {
  auto* rec = static_cast<ClientRec*>(data);
  Graph& g = graph();
  std::lock_guard lock(g.data);
  if (const int32_t pid = pid_in(prop(info->props, PW_KEY_SEC_PID)); pid >= 0) rec->sec_pid = pid;
  rec->app_pid = pid_in(prop(info->props, PW_KEY_APP_PROCESS_ID));
  rec->app_id = prop(info->props, PW_KEY_APP_ID);
}

const pw_client_events kClientEvents = [] {
  pw_client_events events{};
  events.version = PW_VERSION_CLIENT_EVENTS;
  events.info = on_client_info;
  return events;
}();

void on_node_info(void* data, const pw_node_info* info) {
  auto* rec = static_cast<NodeRec*>(data);
  Graph& g = graph();
  std::lock_guard lock(g.data);
  rec->running = info->state == PW_NODE_STATE_RUNNING;
}

const pw_node_events kNodeEvents = [] {
  pw_node_events events{};
  events.version = PW_VERSION_NODE_EVENTS;
  events.info = on_node_info;
  return events;
}();

int on_metadata_property(void*, uint32_t subject, const char* key, const char*, const char* value) {
  if (subject != PW_ID_CORE || !key || std::strcmp(key, "default.audio.sink") != 0) return 0;
  Graph& g = graph();
  std::lock_guard lock(g.data);
  g.default_sink = json_name(value);
  return 0;
}

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = on_metadata_property;
  return events;
}();

void on_global(void*, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  Graph& g = graph();
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    auto rec = std::make_unique<ClientRec>();
    rec->sec_pid = pid_in(prop(props, PW_KEY_SEC_PID));
    rec->app_pid = pid_in(prop(props, PW_KEY_APP_PROCESS_ID));
    rec->proxy = static_cast<pw_proxy*>(pw_registry_bind(g.registry, id, type, PW_VERSION_CLIENT, 0));
    if (rec->proxy)
      pw_client_add_listener(reinterpret_cast<pw_client*>(rec->proxy), &rec->listener, &kClientEvents, rec.get());
    std::lock_guard lock(g.data);
    g.clients[id] = std::move(rec);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto rec = std::make_unique<NodeRec>();
    rec->client = id_in(prop(props, PW_KEY_CLIENT_ID));
    rec->media_class = prop(props, PW_KEY_MEDIA_CLASS);
    rec->name = prop(props, PW_KEY_NODE_NAME);
    if (rec->media_class == kInputStream) {
      rec->proxy = static_cast<pw_proxy*>(pw_registry_bind(g.registry, id, type, PW_VERSION_NODE, 0));
      if (rec->proxy)
        pw_node_add_listener(reinterpret_cast<pw_node*>(rec->proxy), &rec->listener, &kNodeEvents, rec.get());
    }
    {
      std::lock_guard lock(g.data);
      g.nodes[id] = std::move(rec);
    }
    relink_all();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    PortRec port;
    port.node = id_in(prop(props, PW_KEY_NODE_ID));
    port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
    port.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
    {
      std::lock_guard lock(g.data);
      g.ports[id] = port;
    }
    relink_all();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && prop(props, "metadata.name") == "default" &&
             !g.metadata) {
    g.metadata = static_cast<pw_proxy*>(pw_registry_bind(g.registry, id, type, PW_VERSION_METADATA, 0));
    if (g.metadata)
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(g.metadata), &g.metadata_listener, &kMetadataEvents,
                               nullptr);
  }
}

template <typename Rec>
void drop_proxy(Rec& rec) {
  if (!rec.proxy) return;
  spa_hook_remove(&rec.listener);
  pw_proxy_destroy(rec.proxy);
  rec.proxy = nullptr;
}

void on_global_remove(void*, uint32_t id) {
  Graph& g = graph();
  std::unique_ptr<ClientRec> client;
  std::unique_ptr<NodeRec> node;
  bool port = false;
  {
    std::lock_guard lock(g.data);
    if (auto it = g.clients.find(id); it != g.clients.end()) {
      client = std::move(it->second);
      g.clients.erase(it);
    }
    if (auto it = g.nodes.find(id); it != g.nodes.end()) {
      node = std::move(it->second);
      g.nodes.erase(it);
    }
    port = g.ports.erase(id) > 0;
  }
  if (client) drop_proxy(*client);
  if (node) drop_proxy(*node);
  if (node || port) relink_all();
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = on_global;
  events.global_remove = on_global_remove;
  return events;
}();

void on_core_info(void*, const pw_core_info* info) {
  const int32_t rate = pid_in(prop(info->props, "default.clock.rate"));
  if (rate <= 0) return;
  Graph& g = graph();
  std::lock_guard lock(g.data);
  g.rate = uint32_t(rate);
}

void on_core_done(void*, uint32_t id, int seq) {
  Graph& g = graph();
  if (id != PW_ID_CORE || seq != g.sync_seq) return;
  // A second round trip, so that the bound objects' first events are in.
  if (--g.syncs_left > 0)
    g.sync_seq = pw_core_sync(g.core, PW_ID_CORE, g.sync_seq);
  else
    pw_thread_loop_signal(g.loop, false);
}

void on_core_error(void*, uint32_t id, int, int res, const char*) {
  Graph& g = graph();
  if (id != PW_ID_CORE || res != -EPIPE) return;
  g.failed = true;
  g.alive = false;
  pw_thread_loop_signal(g.loop, false);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.info = on_core_info;
  events.done = on_core_done;
  events.error = on_core_error;
  return events;
}();

// Under the loop's lock.
void disconnect(Graph& g) {
  std::map<uint32_t, std::unique_ptr<ClientRec>> clients;
  std::map<uint32_t, std::unique_ptr<NodeRec>> nodes;
  {
    std::lock_guard lock(g.data);
    clients.swap(g.clients);
    nodes.swap(g.nodes);
    g.ports.clear();
    g.default_sink.clear();
  }
  for (auto& [id, rec] : clients) drop_proxy(*rec);
  for (auto& [id, rec] : nodes) drop_proxy(*rec);
  if (g.metadata) {
    spa_hook_remove(&g.metadata_listener);
    pw_proxy_destroy(g.metadata);
    g.metadata = nullptr;
  }
  if (g.registry) {
    spa_hook_remove(&g.registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(g.registry));
    g.registry = nullptr;
  }
  if (g.core) {
    spa_hook_remove(&g.core_listener);
    pw_core_disconnect(g.core);
    g.core = nullptr;
  }
}

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// ---- the capture stream -------------------------------------------------

void on_process(void* data) {
  auto* s = static_cast<CaptureStream::State*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream);
  if (!buffer) return;
  const spa_buffer* b = buffer->buffer;
  if (s->running.load(std::memory_order_acquire) && b->n_datas > 0) {
    const spa_data& d = b->datas[0];
    const IOBlock* block = s->block.load(std::memory_order_acquire);
    if (block && *block) {
      AudioBuffer input{s->channels, 0, nullptr};
      if (d.data && d.chunk) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        input.byte_size = std::min(d.chunk->size, d.maxsize - offset);
        input.data = static_cast<const char*>(d.data) + offset;
      }
      (*block)(AudioBufferList(&input, 1));
    }
  }
  pw_stream_queue_buffer(s->stream, buffer);
}

void on_stream_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  // Our node and its ports are known from here on.
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
    relink(graph(), *static_cast<CaptureStream::State*>(data));
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_stream_state;
  events.process = on_process;
  return events;
}();

int nothing(spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }

}  // namespace

bool connect() {
  Graph& g = graph();
  std::lock_guard connecting(g.connecting);
  if (g.alive) return true;
  if (g.timed_out && std::chrono::steady_clock::now() - *g.timed_out < kRetryAfterTimeout) return false;
  g.timed_out.reset();
  if (!g.loop) {
    pw_init(nullptr, nullptr);
    g.loop = pw_thread_loop_new("velk-pipewire", nullptr);
    if (!g.loop || pw_thread_loop_start(g.loop) < 0) {
      if (g.loop) pw_thread_loop_destroy(g.loop);
      g.loop = nullptr;
      return false;
    }
  }
  LoopLock lock(g.loop);
  if (!g.context) {
    g.context = pw_context_new(pw_thread_loop_get_loop(g.loop), nullptr, 0);
    if (!g.context) return false;
    g.data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(g.context));
  }
  // A dead connection is replaced only once no stream of it is left.
  if (g.core && !g.streams.empty()) return false;
  disconnect(g);
  g.core = pw_context_connect(g.context, pw_properties_new(PW_KEY_APP_NAME, "Velk", nullptr), 0);
  if (!g.core) return false;
  g.failed = false;
  pw_core_add_listener(g.core, &g.core_listener, &kCoreEvents, nullptr);
  g.registry = pw_core_get_registry(g.core, PW_VERSION_REGISTRY, 0);
  if (!g.registry) {
    disconnect(g);
    return false;
  }
  pw_registry_add_listener(g.registry, &g.registry_listener, &kRegistryEvents, nullptr);
  g.syncs_left = 2;
  g.sync_seq = pw_core_sync(g.core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(g.loop, &deadline, kConnectTimeoutNs);
  while (g.syncs_left > 0 && !g.failed)
    if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) break;
  if (g.syncs_left > 0 || g.failed) {
    if (!g.failed) g.timed_out = std::chrono::steady_clock::now();
    disconnect(g);
    return false;
  }
  g.alive = true;
  return true;
}

std::vector<Client> clients() {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  std::vector<Client> all;
  all.reserve(g.clients.size());
  for (const auto& [id, rec] : g.clients)
    all.push_back({id, rec->sec_pid >= 0 ? rec->sec_pid : rec->app_pid, rec->app_id, false});
  for (const auto& [id, node] : g.nodes) {
    if (node->media_class != kInputStream || !node->running) continue;
    for (auto& client : all)
      if (client.id == node->client) client.running_input = true;
  }
  return all;
}

std::optional<Client> client(uint32_t id) {
  for (auto& c : clients())
    if (c.id == id) return c;
  return std::nullopt;
}

std::optional<Sink> default_sink() {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  std::optional<Sink> first;
  for (const auto& [id, node] : g.nodes) {
    if (node->media_class != kSink) continue;
    if (!g.default_sink.empty() && node->name == g.default_sink) return Sink{id, node->name};
    if (!first) first = Sink{id, node->name};
  }
  return first;
}

std::optional<Sink> sink(uint32_t id) {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  const auto it = g.nodes.find(id);
  if (it == g.nodes.end() || it->second->media_class != kSink) return std::nullopt;
  return Sink{id, it->second->name};
}

uint32_t clock_rate() {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  return g.rate ? g.rate : 48000;
}

CaptureStream::CaptureStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<CaptureStream> CaptureStream::create(const std::string& name, const Coverage& coverage, uint32_t rate,
                                                     uint32_t channels, Status* status) {
  if (!connect()) {
    *status = kErrNoDaemon;
    return nullptr;
  }
  Graph& g = graph();
  auto state = std::make_unique<State>();
  state->name = name;
  state->coverage = coverage;
  state->rate = rate;
  state->channels = std::clamp<uint32_t>(channels, 1, SPA_AUDIO_MAX_CHANNELS);
  LoopLock lock(g.loop);
  if (!g.core || !g.alive) {
    *status = kErrNoDaemon;
    return nullptr;
  }
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                           PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  state->stream = pw_stream_new(g.core, name.c_str(), props);
  if (!state->stream) {
    *status = Status(-errno);
    return nullptr;
  }
  pw_stream_add_listener(state->stream, &state->listener, &kStreamEvents, state.get());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = state->channels;
  if (state->channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else if (state->channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  uint8_t pod[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod, sizeof(pod));
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
  if (const int res = pw_stream_connect(state->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1); res < 0) {
    spa_hook_remove(&state->listener);
    pw_stream_destroy(state->stream);
    *status = Status(res);
    return nullptr;
  }
  g.streams.insert(state.get());
  *status = kNoErr;
  return std::unique_ptr<CaptureStream>(new CaptureStream(std::move(state)));
}

Status CaptureStream::start(const IOBlock* block) {
  Graph& g = graph();
  state_->block.store(block, std::memory_order_release);
  state_->running.store(true, std::memory_order_release);
  LoopLock lock(g.loop);
  const int res = pw_stream_set_active(state_->stream, true);
  if (res < 0) state_->running.store(false, std::memory_order_release);
  return res < 0 ? Status(res) : kNoErr;
}

Status CaptureStream::stop() {
  Graph& g = graph();
  state_->running.store(false, std::memory_order_release);
  int res = 0;
  {
    LoopLock lock(g.loop);
    res = pw_stream_set_active(state_->stream, false);
  }
  // A callback under way ends before this returns; later ones see `running` false.
  pw_loop_invoke(g.data_loop, nothing, 0, nullptr, 0, true, nullptr);
  state_->block.store(nullptr, std::memory_order_release);
  return res < 0 ? Status(res) : kNoErr;
}

CaptureStream::~CaptureStream() {
  Graph& g = graph();
  if (state_->running.load()) stop();
  LoopLock lock(g.loop);
  g.streams.erase(state_.get());
  for (auto& [pair, link] : state_->links) drop_link(link);
  state_->links.clear();
  spa_hook_remove(&state_->listener);
  pw_stream_destroy(state_->stream);
}

}  // namespace platform::audio::pipewire

#pragma GCC diagnostic pop
