// A capture stream and its links to the output streams it covers.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/linux/pipewire_graph.h"
#include "platform/linux/pipewire_graph_state.h"

// PipeWire's interface macros (pw_core_sync, pw_registry_bind, ...) are
// statement expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace platform::audio::pipewire {
namespace {

// ---- the tap's links ----------------------------------------------------

struct PortRef {
  uint32_t id;
  const std::string* channel;
};

std::vector<PortRef> ports_of(const Connection& c, uint32_t node, bool output) {
  std::vector<PortRef> found;
  for (const auto& [id, port] : c.ports)
    if (port.node == node && port.output == output && !port.monitor) found.push_back({id, &port.channel});
  return found;
}

bool covers(const Connection& c, const Coverage& coverage, const NodeRec& node) {
  const bool listed =
      std::find(coverage.clients.begin(), coverage.clients.end(), node.client) != coverage.clients.end();
  if (!coverage.global) return listed;
  if (listed) return false;
  const auto client = c.clients.find(node.client);
  if (client == c.clients.end()) return true;
  const int32_t pid = client->second->sec_pid >= 0 ? client->second->sec_pid : client->second->app_pid;
  return pid != int32_t(::getpid());
}

void drop_link(pw_proxy* link) {
  // Destroying our proxy of a link we made destroys the link.
  pw_proxy_destroy(link);
}

}  // namespace

// Links every output port of the covered streams to our input ports: the same
// channel, else a mono source to every input, else by position.
void relink(Connection& c, CaptureStream::State& s) {
  // A dead daemon's graph is gone: nothing to link, nor to unlink. A stream
  // being torn down has let its links go.
  if (c.dead || s.closing) return;
  std::set<std::pair<uint32_t, uint32_t>> wanted;
  const uint32_t own = pw_stream_get_node_id(s.stream);
  const auto inputs = own == SPA_ID_INVALID ? std::vector<PortRef>{} : ports_of(c, own, false);
  if (!inputs.empty()) {
    for (const auto& [id, node] : c.nodes) {
      if (node->media_class != kOutputStream || !covers(c, s.coverage, *node)) continue;
      const auto outputs = ports_of(c, id, true);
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
    const std::string out_node = std::to_string(c.ports.at(pair.first).node);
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
        pw_core_create_object(c.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
    if (link) s.links.emplace(pair, link);
  }
}

void relink_all(Connection& c) {
  for (auto* s : c.streams) relink(c, *s);
}

namespace {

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
  auto* s = static_cast<CaptureStream::State*>(data);
  // Its teardown waits for the daemon's answer to the connect.
  if (s->closing) pw_thread_loop_signal(graph().loop, false);
  // Our node and its ports are known from here on.
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) relink(*s->connection, *s);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_stream_state;
  events.process = on_process;
  return events;
}();

int nothing(spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }

// Has the daemon remove the stream's node, and waits for its answer; under the
// loop's lock. A stream destroyed on our side first leaves its proxy to drop,
// unclosed, the descriptors in what the daemon sent it before hearing of that
// (PipeWire 0.3 does so): torn down while the daemon still set it up, a stream
// left its transport's two eventfds, or a peer's, behind for the life of the
// process. Removed by the daemon, the stream reads all it was sent up to the
// removal and closes what came with it when it goes. A daemon that does not
// answer in time, or a stream it never took, is let go as it is.
void removed_by_daemon(Graph& g, Connection& c, pw_stream* stream) {
  if (c.dead || !c.registry) return;
  timespec deadline{};
  pw_thread_loop_get_time(g.loop, &deadline, kAnswerTimeoutNs);
  // The node's id comes with the daemon's answer to the connect.
  while (pw_stream_get_node_id(stream) == SPA_ID_INVALID &&
         pw_stream_get_state(stream, nullptr) == PW_STREAM_STATE_CONNECTING && !c.dead)
    if (pw_thread_loop_timed_wait_full(g.loop, &deadline) != 0) return;
  const uint32_t node = pw_stream_get_node_id(stream);
  if (node == SPA_ID_INVALID || c.dead) return;
  pw_registry_destroy(c.registry, node);
  round_trip(g, c, deadline);
}

}  // namespace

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
  Connection* c = g.current;
  if (!c || !c->alive) {
    *status = kErrNoDaemon;
    return nullptr;
  }
  state->connection = c;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                           PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  state->stream = pw_stream_new(c->core, name.c_str(), props);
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
  c->streams.insert(state.get());
  *status = kNoErr;
  return std::unique_ptr<CaptureStream>(new CaptureStream(std::move(state)));
}

Status CaptureStream::start(const IOBlock* block) {
  Graph& g = graph();
  LoopLock lock(g.loop);
  if (state_->connection->dead) return kErrNoDaemon;
  state_->block.store(block, std::memory_order_release);
  state_->running.store(true, std::memory_order_release);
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
  Connection* c = state_->connection;
  state_->closing = true;
  for (auto& [pair, link] : state_->links) drop_link(link);
  state_->links.clear();
  // Still one of the connection's streams while it waits, so that no new
  // connect lets the connection go under it.
  removed_by_daemon(g, *c, state_->stream);
  c->streams.erase(state_.get());
  spa_hook_remove(&state_->listener);
  pw_stream_destroy(state_->stream);
  // The last stream of a dead connection takes it with it.
  let_go_if_unused(g, c);
}

}  // namespace platform::audio::pipewire

#pragma GCC diagnostic pop
