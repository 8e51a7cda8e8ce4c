#pragma once
// The tests' private PipeWire (support/pipewire-for-tests, a CTest fixture),
// and a sine that the test's own process plays on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "util/scratch.h"

namespace pipewire_support {

struct Fixture {
  std::string missing;  // the program the fixture did not find
  std::string runtime;  // the private PipeWire's runtime folder
};

// Leaves the real session's settings behind and points PipeWire at the
// fixture's daemon, from the state VELK_TEST_PIPEWIRE names. From main,
// before any test runs.
inline Fixture use_fixture() {
  for (const char* variable :
       {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "PIPEWIRE_REMOTE"})
    ::unsetenv(variable);
  Fixture fixture;
  const char* state = std::getenv("VELK_TEST_PIPEWIRE");
  if (state == nullptr) return fixture;
  std::ifstream in(state);
  std::string first;
  in >> first;
  if (first == "missing")
    in >> fixture.missing;
  else
    fixture.runtime = first;
  if (!fixture.runtime.empty()) {
    ::setenv("PIPEWIRE_RUNTIME_DIR", fixture.runtime.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", fixture.runtime.c_str(), 1);
  }
  return fixture;
}

#ifdef VELK_PIPEWIRE_FIXTURE
// The tests' private PipeWire started for a benchmark, with a scratch folder
// of its own for its state and for what the benchmark writes; this process,
// and the programs it starts from then on, pointed at it. Stopped when it goes.
class BenchDaemon {
 public:
  explicit BenchDaemon(std::string_view prefix) {
    auto made = velk::ScratchDir::make(prefix);
    if (!made) {
      problem_ = "no scratch folder: " + made.error();
      return;
    }
    folder_.emplace(std::move(made).value());
    state_ = (folder_->path() / "pipewire").string();
    if (std::system(("'" VELK_PIPEWIRE_FIXTURE "' start '" + state_ + "'").c_str()) != 0) {
      problem_ = "the private PipeWire did not start";
      return;
    }
    std::string runtime;
    std::ifstream(state_) >> runtime;
    if (runtime.empty() || runtime == "missing") {
      problem_ = "PipeWire, WirePlumber or D-Bus is not installed (scripts/setup)";
      return;
    }
    ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~BenchDaemon() {
    if (!state_.empty()) (void)std::system(("'" VELK_PIPEWIRE_FIXTURE "' stop '" + state_ + "'").c_str());
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  // Empty when the daemon runs; else why not.
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& folder() const { return folder_->path(); }
  // The fixture's state file (VELK_TEST_PIPEWIRE).
  const std::string& state() const { return state_; }

 private:
  std::optional<velk::ScratchDir> folder_;
  std::string state_;
  std::string problem_;
};
#endif

#ifdef VELK_PIPEWIRE_FOR_TESTS
// Kills the fixture's pipewire and wireplumber, starts them again and waits
// until the session manager is ready, as the fixture's start does.
inline bool restart_sound_server() {
  const char* state = std::getenv("VELK_TEST_PIPEWIRE");
  if (state == nullptr) return false;
  const std::string command = std::string("'") + VELK_PIPEWIRE_FOR_TESTS + "' restart '" + state + "'";
  return std::system(command.c_str()) == 0;
}
#endif

// The descriptors this process holds, counted by what they are: their link's
// target with the inode number left out ("socket", "anon_inode:[eventfd]",
// "/memfd:pipewire-memfd (deleted)"), so that a count that does not come back
// says what was left.
struct Descriptors {
  size_t open = 0;
  size_t eventfds = 0;
  std::map<std::string, size_t> kinds;
  bool operator==(const Descriptors&) const = default;
};

inline Descriptors descriptors() {
  Descriptors held;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    ++held.open;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target == "anon_inode:[eventfd]") ++held.eventfds;
    // "socket:[1234]", "pipe:[1234]": the kind alone.
    const auto inode = target.find(":[");
    if (inode != std::string::npos && !target.starts_with('/') && !target.starts_with("anon_inode:"))
      target.resize(inode);
    ++held.kinds[target];
  }
  return held;
}

// Waits (really, bounded) until the process holds `before` again: what the
// daemon still sends about streams already gone is read and let go meanwhile,
// which a loaded machine can take long over (the bound is kEventBound's, a
// header this one does not reach). The count at the end.
inline Descriptors back_to(const Descriptors& before, std::chrono::seconds cap = std::chrono::seconds(180)) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  Descriptors now = descriptors();
  while (!(now == before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = descriptors();
  }
  return now;
}

// A sine that this process plays on the default sink, through a stream on a
// connection of its own: the sound a tap must leave out.

class OwnPlayer {
 public:
  explicit OwnPlayer(float amplitude) : amplitude_(amplitude) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-player", nullptr);
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "velk-test-own-player",
                                   pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                     PW_KEY_APP_ID, "org.velk.test-player", nullptr),
                                   &kEvents, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    uint8_t pod[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod, sizeof(pod));
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
        1);
    pw_thread_loop_unlock(loop_);
  }
  ~OwnPlayer() {
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  OwnPlayer(const OwnPlayer&) = delete;
  OwnPlayer& operator=(const OwnPlayer&) = delete;

  // The buffers it filled, one per cycle of the graph.
  uint64_t cycles() const { return cycles_.load(); }
  // Waits (really, bounded) until `n` more buffers are filled.
  bool wait_cycles(uint64_t n, std::chrono::seconds cap = std::chrono::seconds(60)) const {
    const uint64_t until = cycles() + n;
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (cycles() < until) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static void on_process(void* data) {
    auto* self = static_cast<OwnPlayer*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (out) {
      const uint32_t frames = std::min<uint32_t>(d.maxsize / 8, b->requested ? uint32_t(b->requested) : 1024);
      for (uint32_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] =
            self->amplitude_ * float(std::sin(2 * 3.14159265358979323846 * 660 * double(self->frame_++) / 48000));
      d.chunk->offset = 0;
      d.chunk->stride = 8;
      d.chunk->size = frames * 8;
    }
    pw_stream_queue_buffer(self->stream_, b);
    self->cycles_.fetch_add(1);
  }
  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_process;
    return e;
  }();

  float amplitude_;
  uint64_t frame_ = 0;
  std::atomic<uint64_t> cycles_{0};
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
};

}  // namespace pipewire_support
