#pragma once
// Beat detection: a short tap of one music player, written to a WAV clip that
// the kit's rhythm analyser reads, and the analyser's answer as a tempo and
// the wall-clock time of one beat.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"
#include "util/clock.h"
#include "util/result.h"

namespace beat {

// The answer: beats per minute (40 to 220) and the last beat found, in
// milliseconds since 1970.
struct Beat {
  double bpm = 0;
  double anchor = 0;
  bool operator==(const Beat&) const = default;
};
// {"bpm", "anchor"}, in this order.
void to_json(tk::Json& j, const Beat& b);

// The processes a player's sound comes from: its bundle identifier, for
// "Music" and "Spotify" exactly; nothing for any other name.
std::optional<std::string_view> player_bundle(std::string_view player);

// The loudest sample of PCM16 little-endian bytes, 0 to 32767 (−32768 counts
// as 32767); a trailing odd byte is ignored.
int16_t peak(std::span<const uint8_t> pcm);

// A WAV clip: the 44-byte header, then `pcm` as it is.
std::vector<uint8_t> wav(std::span<const uint8_t> pcm, uint32_t rate, uint16_t channels);

// The temporary clip, deleted with its owner.
class WavFile {
 public:
  // Writes the clip to a new file in $TMPDIR (else /tmp),
  // "velk-beat-{pid}-{nanos}-{random}.wav", made only if no file has the
  // name (another name is tried when one has); the error is the file
  // system's text.
  static velk::Result<WavFile> write(std::span<const uint8_t> pcm, uint32_t rate, uint16_t channels);

  WavFile(WavFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WavFile& operator=(WavFile&&) = delete;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile();

  const std::string& path() const { return path_; }

 private:
  explicit WavFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The analyser's JSON answer as a beat, the clip having started at
// `start_ms` (milliseconds since 1970); nothing when the answer holds none.
std::optional<Beat> beat_from(std::string_view json, double start_ms);

// One chunk from the tap, with the instant it was sent.
struct Chunk {
  std::vector<uint8_t> pcm;
  uint32_t rate = 0;
  uint16_t channels = 0;
  velk::Clock::time_point sent{};
};

// What one listen keeps of the chunks: the PCM of the first layout, until 8 s
// of it or a change of layout.
class Collection {
 public:
  // Takes one chunk as it arrives; `now` and `wall` are the clock's times of
  // its arrival. False once the collection has ended.
  bool add(Chunk chunk, velk::Clock::time_point now, std::chrono::system_clock::time_point wall);
  bool ended() const { return ended_; }

  const std::vector<uint8_t>& pcm() const { return pcm_; }
  uint32_t rate() const { return rate_; }
  uint16_t channels() const { return channels_; }
  // The audio kept, in nanoseconds.
  int64_t total_ns() const { return total_ns_; }
  // When the first sample was heard, in milliseconds since 1970 (0 before
  // then); nothing when no chunk was kept or the time cannot be told.
  std::optional<double> start_ms() const { return start_ms_; }

 private:
  std::vector<uint8_t> pcm_;
  uint32_t rate_ = 0;
  uint16_t channels_ = 0;
  int64_t total_ns_ = 0;
  bool first_ = true;
  bool ended_ = false;
  std::optional<double> start_ms_;
};

// What a collection is worth analysing: nothing kept, no start, under 4 s or
// a peak below 64 give false.
bool worth_analysing(const Collection& c);

// The whole work of `music_beat` (its tap in beat_listen.cpp), waiting on
// `clock`: a beat, nothing, or the command's error text.
velk::Result<std::optional<Beat>> listen(const std::shared_ptr<velk::Clock>& clock, const std::string& player);

// `music_beat`'s body: a listen on the app's clock.
velk::Result<std::optional<Beat>> music_beat(tk::App& app, const std::string& player);

// The end of a listen: nothing when the audio is not worth analysing, else
// the clip written, handed to the analyser and deleted.
velk::Result<std::optional<Beat>> analyse(const Collection& c);

}  // namespace beat
