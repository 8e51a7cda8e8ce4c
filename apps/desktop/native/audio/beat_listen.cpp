// A listen: one player's processes tapped until 8 s of audio came (or 11 s
// passed), then the clip analysed.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "audio/beat.h"
#include "audio/process_tap.h"
#include "common/rhythm.h"

namespace beat {

namespace {

using namespace std::chrono_literals;
namespace pt = audio::process_tap;

constexpr const char* kTapName = "Velk beat";
constexpr velk::Clock::duration kChunkWait = 300ms;
constexpr velk::Clock::duration kDeadline = 11s;

// The chunks the tap's emitter sends, unbounded: the emitter never waits on
// the listener.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> chunks;
};

// The audio objects of the player's processes and their descendants, each
// once, in the order first seen.
velk::Result<std::vector<pt::ObjectId>> player_objects(std::string_view bundle_id) {
  const auto listed = pt::enumerate_processes();
  if (!listed.ok()) return velk::Err{"The players couldn't be found (" + std::to_string(listed.status) + ")."};
  std::vector<pt::ObjectId> objects;
  for (const auto& process : listed.value) {
    if (process.bundle_id != bundle_id) continue;
    for (const pt::ObjectId id : pt::audio_process_objects_for(process.pid))
      if (std::find(objects.begin(), objects.end(), id) == objects.end()) objects.push_back(id);
  }
  return objects;
}

}  // namespace

velk::Result<std::optional<Beat>> listen(const std::shared_ptr<velk::Clock>& clock, const std::string& player) {
  if (!kit::rhythm_installed()) return std::optional<Beat>{};
  const auto bundle_id = player_bundle(player);
  if (!bundle_id) return velk::Err{player + " isn't a player Velk dances to."};
  auto objects = player_objects(*bundle_id);
  if (!objects.ok()) return velk::Err{objects.error()};
  if (objects.value().empty()) return std::optional<Beat>{};

  auto channel = std::make_shared<Channel>();
  auto started = pt::TapStream::start(
      pt::processes_tap_description(std::move(objects).value(), kTapName), kTapName,
      [channel, clock](audio::TapFrame frame) {
        Chunk chunk{std::vector<uint8_t>(frame.pcm.begin(), frame.pcm.end()), frame.rate, frame.channels, clock->now()};
        {
          std::lock_guard lock(channel->mu);
          channel->chunks.push_back(std::move(chunk));
        }
        channel->cv.notify_all();
      },
      clock);
  if (!started.ok()) return velk::Err{started.error()};
  std::optional<pt::TapStream> tap(std::move(started).value());

  Collection collection;
  const auto deadline = clock->now() + kDeadline;
  while (!collection.ended() && clock->now() < deadline) {
    std::deque<Chunk> arrived;
    {
      std::unique_lock lock(channel->mu);
      clock->wait_for(lock, channel->cv, kChunkWait, [&] { return !channel->chunks.empty(); });
      arrived.swap(channel->chunks);
    }
    for (auto& chunk : arrived)
      if (!collection.add(std::move(chunk), clock->now(), clock->wall())) break;
  }
  // The tap goes (its emitter joined) before anything is done with the audio.
  tap.reset();
  return analyse(collection);
}

velk::Result<std::optional<Beat>> music_beat(tk::App& app, const std::string& player) {
  return listen(app.clock(), player);
}

}  // namespace beat
