#include "audio/beat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/rhythm.h"
#include "util/errors.h"
#include "util/text.h"

namespace beat {

namespace {

constexpr int64_t kWantedNs = 8'000'000'000;
constexpr int64_t kLeastNs = 4'000'000'000;
constexpr int16_t kSilence = 64;
constexpr double kShortestGap = 0.2;
constexpr double kLongestGap = 2.0;
constexpr double kSlowest = 40;
constexpr double kFastest = 220;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v & 0xff));
  out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t((v >> shift) & 0xff));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}

// The numbers of a JSON array that are finite and not negative, in order.
std::vector<double> beat_times(const tk::Json& beats) {
  std::vector<double> times;
  for (const auto& b : beats) {
    if (!b.is_number()) continue;
    const double t = b.get<double>();
    if (std::isfinite(t) && t >= 0) times.push_back(t);
  }
  return times;
}

// 60 over the middle gap (the upper middle of an even count) of those between
// 0.2 s and 2.0 s; nothing without one.
std::optional<double> tempo_from_gaps(const std::vector<double>& times) {
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    if (gap >= kShortestGap && gap < kLongestGap) gaps.push_back(gap);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  return 60.0 / gaps[gaps.size() / 2];
}

std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace

void to_json(tk::Json& j, const Beat& b) {
  j = tk::Json::object();
  j["bpm"] = b.bpm;
  j["anchor"] = b.anchor;
}

std::optional<std::string_view> player_bundle(std::string_view player) {
  if (player == "Music") return "com.apple.Music";
  if (player == "Spotify") return "com.spotify.client";
  return std::nullopt;
}

int16_t peak(std::span<const uint8_t> pcm) {
  int32_t loudest = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = int16_t(uint16_t(pcm[i]) | uint16_t(uint16_t(pcm[i + 1]) << 8));
    loudest = std::max(loudest, std::min<int32_t>(std::abs(int32_t(sample)), 32767));
  }
  return int16_t(loudest);
}

std::vector<uint8_t> wav(std::span<const uint8_t> pcm, uint32_t rate, uint16_t channels) {
  const auto length = uint32_t(std::min<uint64_t>(pcm.size(), 0xffff'ffffu));
  std::vector<uint8_t> out;
  out.reserve(44 + pcm.size());
  put_tag(out, "RIFF");
  put32(out, uint32_t(uint64_t(length) + 36));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, uint32_t(uint64_t(rate) * channels * 2));
  put16(out, uint16_t(channels * 2));
  put16(out, 16);
  put_tag(out, "data");
  put32(out, length);
  out.resize(44 + pcm.size());
  if (!pcm.empty()) std::memcpy(out.data() + 44, pcm.data(), pcm.size());
  return out;
}

velk::Result<WavFile> WavFile::write(std::span<const uint8_t> pcm, uint32_t rate, uint16_t channels) {
  const std::vector<uint8_t> bytes = wav(pcm, rate, channels);
  const std::string folder = temp_folder();
  std::random_device dice;
  for (;;) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const std::string path = folder + "/velk-beat-" + std::to_string(getpid()) + "-" + std::to_string(nanos) + "-" +
                             std::to_string(dice()) + ".wav";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return velk::Err{velk::errno_text(errno)};
    }
    WavFile file(path);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return velk::Err{velk::errno_text(err)};
      }
      done += size_t(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return velk::Err{velk::errno_text(errno)};
    return file;
  }
}

WavFile::~WavFile() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

std::optional<Beat> beat_from(std::string_view json, double start_ms) {
  tk::Json answer;
  try {
    answer = tk::Json::parse(json);
  } catch (const tk::Json::exception&) {
    return std::nullopt;
  }
  if (!answer.is_object()) return std::nullopt;
  const auto beats = answer.find("beats");
  if (beats == answer.end() || !beats->is_array()) return std::nullopt;
  const std::vector<double> times = beat_times(*beats);
  if (times.empty()) return std::nullopt;
  std::optional<double> bpm;
  if (const auto given = answer.find("bpm"); given != answer.end() && given->is_number()) {
    bpm = given->get<double>();
  } else {
    bpm = tempo_from_gaps(times);
  }
  if (!bpm || !(*bpm >= kSlowest && *bpm <= kFastest)) return std::nullopt;
  return Beat{*bpm, start_ms + times.back() * 1000};
}

bool Collection::add(Chunk chunk, velk::Clock::time_point now, std::chrono::system_clock::time_point wall) {
  if (ended_) return false;
  if (chunk.rate == 0 || chunk.channels == 0) return true;
  const int64_t duration_ns = int64_t(chunk.pcm.size()) * 500'000'000 / (int64_t(chunk.channels) * chunk.rate);
  if (first_) {
    first_ = false;
    rate_ = chunk.rate;
    channels_ = chunk.channels;
    const auto start =
        wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - chunk.sent) -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(duration_ns));
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    start_ms_ = ns < 0 ? 0.0 : (double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9) * 1000;
  } else if (chunk.rate != rate_ || chunk.channels != channels_) {
    ended_ = true;
    return false;
  }
  pcm_.insert(pcm_.end(), chunk.pcm.begin(), chunk.pcm.end());
  total_ns_ += duration_ns;
  if (total_ns_ >= kWantedNs) ended_ = true;
  return !ended_;
}

bool worth_analysing(const Collection& c) {
  return !c.pcm().empty() && c.start_ms() && c.total_ns() >= kLeastNs && peak(c.pcm()) >= kSilence;
}

velk::Result<std::optional<Beat>> analyse(const Collection& c) {
  if (!worth_analysing(c)) return std::optional<Beat>{};
  auto clip = WavFile::write(c.pcm(), c.rate(), c.channels());
  if (!clip.ok()) return velk::Err{clip.error()};
  const std::optional<std::string> answer = kit::rhythm(velk::text::utf8_lossy(clip.value().path()));
  if (!answer) return std::optional<Beat>{};
  return beat_from(*answer, *c.start_ms());
}

}  // namespace beat
