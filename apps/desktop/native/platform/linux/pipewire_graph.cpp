// The connection, and the registry kept on PipeWire's thread.
#include "platform/linux/pipewire_graph.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include "platform/linux/pipewire_graph_state.h"

// PipeWire's interface macros (pw_core_sync, pw_registry_bind, ...) are
// statement expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace platform::audio::pipewire {

// Mirrors the daemon's registry in memory, so that reads are plain lookups. connect() starts
// PipeWire's thread, opens a connection and waits until two round trips are answered; after that
// the callbacks on that thread add, change and drop the records. The readers copy what they need
// while holding `data` and treat a connection that is not alive as empty. Locks are taken in the
// order `connecting`, the loop's lock, `data`. The callbacks already run under the loop's lock, so
// they take only `data`, and only around the records.
Graph& graph() {
  static Graph* g = new Graph;  // lives as long as the process: its thread may outlive main
  return *g;
}

namespace {

// After a daemon that did not answer in time, no new try for this long, so
// that a hung daemon does not hold every reader.
constexpr auto kRetryAfterTimeout = std::chrono::seconds(30);

std::string prop(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

// The whole text must be a number from 0 to INT32_MAX, else -1: "1234" gives 1234, while "12a"
// stops at the 'a' and gives -1. errno is cleared first because strtol reports overflow only
// there.
int32_t pid_in(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > INT32_MAX) return -1;
  return int32_t(value);
}

// Goes through pid_in, so an empty, malformed or negative text becomes SPA_ID_INVALID, and so does
// an id above INT32_MAX.
uint32_t id_in(const std::string& text) {
  const int32_t value = pid_in(text);
  return value < 0 ? SPA_ID_INVALID : uint32_t(value);
}

// The "name" of a metadata value such as {"name":"alsa_output.pci"}.
std::string json_name(const char* value) {
  // A null value means the property was removed; the empty name makes default_sink() fall back to
  // the first sink.
  if (!value) return "";
  const std::string text = value;
  auto at = text.find("\"name\"");
  if (at == std::string::npos) return "";
  // For {"name":"alsa_output.pci"} the key is at 1, the colon at 7 and the opening quote at 8, so
  // the name starts at 9. With no colon the inner find gives npos, the outer one then finds
  // nothing, and the result is empty.
  at = text.find('"', text.find(':', at + 6));
  if (at == std::string::npos) return "";
  std::string name;
  for (size_t i = at + 1; i < text.size() && text[i] != '"'; ++i) {
    // A backslash is dropped and the character after it taken as it is, so an escaped quote does
    // not end the name.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    name += text[i];
  }
  return name;
}

// ---- the registry -------------------------------------------------------

void on_client_info(void* data, const pw_client_info* info) {
  auto* rec = static_cast<ClientRec*>(data);
  Graph& g = graph();
  std::lock_guard lock(g.data);
  // An info without the pid keeps the one the registry gave in on_global; the two application
  // fields below are overwritten each time.
  if (const int32_t pid = pid_in(prop(info->props, PW_KEY_SEC_PID)); pid >= 0) rec->sec_pid = pid;
  rec->app_pid = pid_in(prop(info->props, PW_KEY_APP_PROCESS_ID));
  rec->app_id = prop(info->props, PW_KEY_APP_ID);
}

// PipeWire keeps a pointer to this table rather than a copy, so it must live as long as any
// listener; hence a constant at namespace scope, as with the tables below.
const pw_client_events kClientEvents = [] {
  pw_client_events events{};
  events.version = PW_VERSION_CLIENT_EVENTS;
  events.info = on_client_info;
  return events;
}();

// Heard only for capture stream nodes, the ones on_global binds; for other nodes `running` stays
// false.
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

int on_metadata_property(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  // Defaults for the whole graph are set on subject 0, the core's id; other subjects and keys are
  // ignored.
  if (subject != PW_ID_CORE || !key || std::strcmp(key, "default.audio.sink") != 0) return 0;
  auto* c = static_cast<Connection*>(data);
  std::lock_guard lock(graph().data);
  c->default_sink = json_name(value);
  return 0;
}

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = on_metadata_property;
  return events;
}();

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  Graph& g = graph();
  auto& c = *static_cast<Connection*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    // On the heap, because PipeWire keeps the addresses of the record and of its listener: moving
    // the pointer into the map leaves both where they are.
    auto rec = std::make_unique<ClientRec>();
    rec->sec_pid = pid_in(prop(props, PW_KEY_SEC_PID));
    rec->app_pid = pid_in(prop(props, PW_KEY_APP_PROCESS_ID));
    rec->proxy = static_cast<pw_proxy*>(pw_registry_bind(c.registry, id, type, PW_VERSION_CLIENT, 0));
    if (rec->proxy)
      pw_client_add_listener(reinterpret_cast<pw_client*>(rec->proxy), &rec->listener, &kClientEvents, rec.get());
    std::lock_guard lock(g.data);
    c.clients[id] = std::move(rec);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto rec = std::make_unique<NodeRec>();
    rec->client = id_in(prop(props, PW_KEY_CLIENT_ID));
    rec->media_class = prop(props, PW_KEY_MEDIA_CLASS);
    rec->name = prop(props, PW_KEY_NODE_NAME);
    // Only capture streams are bound, since clients() needs the running state of no other node.
    // The remaining fields come from the registry's properties.
    if (rec->media_class == kInputStream) {
      rec->proxy = static_cast<pw_proxy*>(pw_registry_bind(c.registry, id, type, PW_VERSION_NODE, 0));
      if (rec->proxy)
        pw_node_add_listener(reinterpret_cast<pw_node*>(rec->proxy), &rec->listener, &kNodeEvents, rec.get());
    }
    {
      // The lock ends with this block, so relink_all runs without `data`, which a thread cannot
      // lock twice.
      std::lock_guard lock(g.data);
      c.nodes[id] = std::move(rec);
    }
    relink_all(c);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    PortRec port;
    port.node = id_in(prop(props, PW_KEY_NODE_ID));
    port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
    port.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
    {
      std::lock_guard lock(g.data);
      c.ports[id] = port;
    }
    relink_all(c);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && prop(props, "metadata.name") == "default" &&
             !c.metadata) {
    // Only the first metadata object named "default" is bound; `c.metadata` being set turns later
    // ones away.
    c.metadata = static_cast<pw_proxy*>(pw_registry_bind(c.registry, id, type, PW_VERSION_METADATA, 0));
    if (c.metadata)
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(c.metadata), &c.metadata_listener, &kMetadataEvents, &c);
  }
}

// The listener is unhooked before its proxy is destroyed, as the hook lies inside a record that is
// soon freed. Clearing the pointer makes a second call do nothing.
template <typename Rec>
void drop_proxy(Rec& rec) {
  if (!rec.proxy) return;
  spa_hook_remove(&rec.listener);
  pw_proxy_destroy(rec.proxy);
  rec.proxy = nullptr;
}

// The daemon gives only an id, not a type, so all three maps are tried. Records are moved out
// under `data`, which hides them from readers at once, and their proxies are destroyed after the
// lock is released.
void on_global_remove(void* data, uint32_t id) {
  auto& c = *static_cast<Connection*>(data);
  std::unique_ptr<ClientRec> client;
  std::unique_ptr<NodeRec> node;
  bool port = false;
  {
    std::lock_guard lock(graph().data);
    if (auto it = c.clients.find(id); it != c.clients.end()) {
      client = std::move(it->second);
      c.clients.erase(it);
    }
    if (auto it = c.nodes.find(id); it != c.nodes.end()) {
      node = std::move(it->second);
      c.nodes.erase(it);
    }
    port = c.ports.erase(id) > 0;
  }
  if (client) drop_proxy(*client);
  if (node) drop_proxy(*node);
  if (node || port) relink_all(c);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = on_global;
  events.global_remove = on_global_remove;
  return events;
}();

void on_core_info(void* data, const pw_core_info* info) {
  const int32_t rate = pid_in(prop(info->props, "default.clock.rate"));
  // A missing, malformed or zero rate leaves the last one in place; if none was ever heard,
  // clock_rate() answers 48000.
  if (rate <= 0) return;
  auto* c = static_cast<Connection*>(data);
  std::lock_guard lock(graph().data);
  c->rate = uint32_t(rate);
}

void on_core_done(void* data, uint32_t id, int seq) {
  auto& c = *static_cast<Connection*>(data);
  if (id != PW_ID_CORE) return;
  // Answers to round_trip() are told apart from those to connect() by their sequence number.
  // Removing it from `awaited` is what tells the waiter that its answer came.
  if (c.awaited.erase(seq) > 0) {
    pw_thread_loop_signal(graph().loop, false);
    return;
  }
  if (seq != c.sync_seq) return;
  // A second round trip, so that the bound objects' first events are in.
  if (--c.syncs_left > 0)
    c.sync_seq = pw_core_sync(c.core, PW_ID_CORE, c.sync_seq);
  else
    pw_thread_loop_signal(graph().loop, false);
}

// The daemon went away: the connection and its streams are dead for good.
void on_core_error(void* data, uint32_t id, int, int res, const char*) {
  // Only a broken pipe on the core ends the connection; other errors are passed over. Setting
  // `dead` before the signal lets the waits in connect() and round_trip() see it when they wake,
  // and clearing `alive` makes the readers answer as if unconnected.
  auto& c = *static_cast<Connection*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  c.dead = true;
  c.alive = false;
  pw_thread_loop_signal(graph().loop, false);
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
void disconnect(Connection& c) {
  // The maps are emptied under `data` first, so no reader meets a record whose proxy is going. The
  // core comes last, because disconnecting it destroys the proxies still on it and would leave the
  // pointers here dangling.
  std::map<uint32_t, std::unique_ptr<ClientRec>> clients;
  std::map<uint32_t, std::unique_ptr<NodeRec>> nodes;
  {
    std::lock_guard lock(graph().data);
    clients.swap(c.clients);
    nodes.swap(c.nodes);
    c.ports.clear();
    c.default_sink.clear();
  }
  for (auto& [id, rec] : clients) drop_proxy(*rec);
  for (auto& [id, rec] : nodes) drop_proxy(*rec);
  if (c.metadata) {
    spa_hook_remove(&c.metadata_listener);
    pw_proxy_destroy(c.metadata);
    c.metadata = nullptr;
  }
  if (c.registry) {
    spa_hook_remove(&c.registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
    c.registry = nullptr;
  }
  if (c.core) {
    spa_hook_remove(&c.core_listener);
    pw_core_disconnect(c.core);
    c.core = nullptr;
  }
}

// The connection that is read, if it is alive; under `data`.
const Connection* readable(const Graph& g) { return g.current && g.current->alive ? g.current : nullptr; }

}  // namespace

bool round_trip(Graph& g, Connection& c, timespec deadline) {
  if (c.dead) return false;
  const int seq = pw_core_sync(c.core, PW_ID_CORE, 0);
  if (seq < 0) return false;
  // Entering the number after the sync loses no answer: the caller holds the loop's lock, so
  // on_core_done cannot run until the wait below releases it.
  c.awaited.insert(seq);
  // The signal is shared by all who wait on this loop, so a wake may be meant for another and the
  // condition is tested again. The deadline is a fixed point in time; waking early does not extend
  // it.
  while (c.awaited.count(seq) > 0 && !c.dead)
    if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) break;
  // Nothing left to erase means on_core_done took the number out, so the answer came. After a
  // timeout or a dead daemon it is still there, and is removed here so that a late answer finds no
  // entry.
  return c.awaited.erase(seq) == 0;
}

void let_go_if_unused(Graph& g, Connection* c) {
  if (c == nullptr || c == g.current || !c->streams.empty()) return;
  // Must come before the erase, which frees the Connection that holds the listeners' hooks.
  disconnect(*c);
  std::erase_if(g.connections, [c](const auto& owned) { return owned.get() == c; });
}

bool connect() {
  Graph& g = graph();
  std::lock_guard connecting(g.connecting);
  // Only a connect changes `current`, and this one holds `connecting`.
  if (g.current && g.current->alive) return true;
  // After a timeout at second 100, calls before second 130 return false without asking the daemon.
  // Only a timeout sets this; a connect that is refused may be tried again at once.
  if (g.timed_out && std::chrono::steady_clock::now() - *g.timed_out < kRetryAfterTimeout) return false;
  g.timed_out.reset();
  if (!g.loop) {
    pw_init(nullptr, nullptr);
    g.loop = pw_thread_loop_new("velk-pipewire", nullptr);
    if (!g.loop || pw_thread_loop_start(g.loop) < 0) {
      if (g.loop) pw_thread_loop_destroy(g.loop);
      // Left null, so that the next call makes a new loop.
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
  // A dead connection is no longer read; its streams keep it until they go.
  if (Connection* dead = g.current) {
    {
      std::lock_guard data(g.data);
      // Cleared before let_go_if_unused, which leaves the current connection alone.
      g.current = nullptr;
    }
    let_go_if_unused(g, dead);
  }
  auto made = std::make_unique<Connection>();
  Connection& c = *made;
  c.core = pw_context_connect(g.context, pw_properties_new(PW_KEY_APP_NAME, "Velk", nullptr), 0);
  if (!c.core) return false;
  pw_core_add_listener(c.core, &c.core_listener, &kCoreEvents, &c);
  c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
  if (!c.registry) {
    disconnect(c);
    return false;
  }
  pw_registry_add_listener(c.registry, &c.registry_listener, &kRegistryEvents, &c);
  // One trip brings in the registry's objects, which on_global binds; the second brings the bound
  // objects' first events. on_core_done counts 2, 1, 0 and signals at 0, and one deadline of three
  // seconds covers both.
  c.syncs_left = 2;
  c.sync_seq = pw_core_sync(c.core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(g.loop, &deadline, kAnswerTimeoutNs);
  while (c.syncs_left > 0 && !c.dead)
    if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) break;
  if (c.syncs_left > 0 || c.dead) {
    // A daemon that went away is not a hung one, so only silence starts the pause between tries.
    if (!c.dead) g.timed_out = std::chrono::steady_clock::now();
    disconnect(c);
    return false;
  }
  // Set before the connection is published, so that a reader who finds it as `current` can use it.
  // Moving `made` below does not move the Connection, so `&c` stays valid.
  c.alive = true;
  {
    std::lock_guard data(g.data);
    g.current = &c;
  }
  g.connections.push_back(std::move(made));
  return true;
}

std::vector<Client> clients() {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  const Connection* c = readable(g);
  if (!c) return {};
  std::vector<Client> all;
  all.reserve(c->clients.size());
  for (const auto& [id, rec] : c->clients)
    all.push_back({id, rec->sec_pid >= 0 ? rec->sec_pid : rec->app_pid, rec->app_id, false});
  // A second pass marks the owners of running capture nodes. A node whose client is not in the
  // list marks nobody.
  for (const auto& [id, node] : c->nodes) {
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
  const Connection* c = readable(g);
  if (!c) return std::nullopt;
  // Nodes are walked in id order, so this is the sink with the lowest id. With sinks 40 "a" and 52
  // "b", the default "b" gives 52; no default, or one whose node is not there, gives 40.
  std::optional<Sink> first;
  for (const auto& [id, node] : c->nodes) {
    if (node->media_class != kSink) continue;
    if (!c->default_sink.empty() && node->name == c->default_sink) return Sink{id, node->name};
    if (!first) first = Sink{id, node->name};
  }
  return first;
}

std::optional<Sink> sink(uint32_t id) {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  const Connection* c = readable(g);
  if (!c) return std::nullopt;
  const auto it = c->nodes.find(id);
  if (it == c->nodes.end() || it->second->media_class != kSink) return std::nullopt;
  return Sink{id, it->second->name};
}

uint32_t clock_rate() {
  Graph& g = graph();
  std::lock_guard lock(g.data);
  const Connection* c = readable(g);
  return c && c->rate ? c->rate : 48000;
}

}  // namespace platform::audio::pipewire

#pragma GCC diagnostic pop
