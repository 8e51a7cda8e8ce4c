// Beat detection: the analyser's answer as a beat, the loudest sample, the
// clip and what a listen keeps, and music_beat through the command path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "audio/beat.h"
#include "common/rhythm.h"
#include "common/stand_in/rhythm.h"
#include "env_support.h"
#include "platform/linux/stand_in/audio_hardware.h"
#include "support.h"
#include "util/scratch.h"

namespace {

using namespace std::chrono_literals;
using beat::Beat;
namespace sa = platform::stand_in::audio;

// A clip start in wall-clock milliseconds. It is whole and far below 2^53, so adding a few
// thousand to it is exact and the anchors below can be compared with plain equality.
constexpr double kStart = 1'700'000'000'000.0;

// The anchor is the clip's start plus the last usable beat, turned from seconds into milliseconds:
// a last beat at 2.0 gives kStart + 2000. A numeric bpm in the answer is taken before one worked
// out from the gaps, where 0.5 s between beats gives 60 / 0.5 = 120.
TEST(BeatFrom, TheAnalysersAnswerAsABeat) {
  struct Case {
    const char* json;
    std::optional<Beat> beat;
  };
  // The range is 40 to 220 with both ends allowed, and a bpm outside it gives no beat, even where
  // the gaps would have given a good one, as with 250 over gaps of 0.5 s. A bpm that isn't a
  // number falls back to the gaps, and a repeated key takes its last value. For uneven gaps of
  // 0.5, 0.75, 1.0 and 1.25 s the expected 60 comes from 1.0, the upper of the two middle gaps;
  // their mean of 0.875 would give about 68.6. Negative and non-numeric beats are skipped before
  // the gaps are taken.
  const std::vector<Case> cases{
      {R"({"beats":[0.5,1.0,1.5,2.0]})", Beat{120, kStart + 2000}},
      {R"({"beats":[0.5,1.0],"bpm":250})", std::nullopt},
      {R"({"beats":[1.0],"bpm":90})", Beat{90, kStart + 1000}},
      {R"({"beats":[0.1,0.2,0.3]})", std::nullopt},
      {R"({"beats":[0,2,4]})", std::nullopt},
      {R"({"beats":[0,0.5,1.25,2.25,3.5]})", Beat{60, kStart + 3500}},
      {R"({"beats":[-1,"x",0.5,1.0]})", Beat{120, kStart + 1000}},
      {R"({"beats":[0.5,1.0],"bpm":"fast"})", Beat{120, kStart + 1000}},
      {R"({"beats":[0.5,1.0],"bpm":40})", Beat{40, kStart + 1000}},
      {R"({"beats":[0.5,1.0],"bpm":220})", Beat{220, kStart + 1000}},
      {R"({"beats":[0.5,1.0],"bpm":39.999})", std::nullopt},
      {R"({"beats":[0.5,1.0],"bpm":220.001})", std::nullopt},
      {R"({"beats":[0.5,1.0],"bpm":1e400})", std::nullopt},
      {R"({"beats":[0.5,1e400]})", std::nullopt},
      {R"({"beats":[2,3],"bpm":-90})", std::nullopt},
      {R"({"beats":[1,2],"bpm":90,"bpm":100})", Beat{100, kStart + 2000}},
      {R"({"beats":[true,null,{},[1]],"bpm":90})", std::nullopt},
      {R"({"beats":[],"bpm":90})", std::nullopt},
      {R"({"beats":"0.5 1.0","bpm":90})", std::nullopt},
      {R"({"bpm":90})", std::nullopt},
      {R"([0.5,1.0])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"beats":[0.5,1.0]} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(beat::beat_from(c.json, kStart), c.beat);
  }
}

// Compares the dumped text, so the order of the keys is pinned along with their values; sorted
// keys would put anchor first.
TEST(BeatFrom, TheBeatCrossesAsBpmThenAnchor) {
  EXPECT_EQ(tk::Json(Beat{120.5, 1700000000250.0}).dump(), R"({"bpm":120.5,"anchor":1700000000250.0})");
}

// Lays the values out as 16-bit little-endian PCM. Going through uint16_t keeps the sign out of
// the shift: -20 is 0xffec and becomes the bytes ec, ff.
std::vector<uint8_t> samples(std::initializer_list<int16_t> values) {
  std::vector<uint8_t> out;
  for (int16_t v : values) {
    out.push_back(uint8_t(uint16_t(v) & 0xff));
    out.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return out;
}

// The magnitude of -32768 is 32768, which int16_t can't hold, so the expected peak stops at 32767.
// Input with no whole sample has a peak of 0.
TEST(Peak, TheLoudestSampleAsAMagnitude) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pcm;
    int16_t peak;
  };
  auto odd = samples({10, -20});
  // Read as half of another sample, 0x7f would count as at least 127, so a peak of 20 shows that
  // the byte was left out.
  odd.push_back(0x7f);
  const std::vector<Case> cases{
      {"nothing", {}, 0},
      {"one byte", {0xff}, 0},
      {"silence", samples({0, 0, 0}), 0},
      {"quiet", samples({3, -63, 12}), 63},
      {"the negative end", samples({5, -32768}), 32767},
      {"the positive end", samples({32767, -1}), 32767},
      {"a trailing odd byte is ignored", odd, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(beat::peak(c.pcm), c.peak) << c.what;
}

// Reads a little-endian field. Each byte is widened to uint32_t before its shift, since a top byte
// of 0x80 or more shifted by 24 as an int would run into the sign bit. There is no bounds check,
// so callers must know the buffer is long enough.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
std::string tag(const std::vector<uint8_t>& b, size_t at) {
  return std::string(b.begin() + long(at), b.begin() + long(at) + 4);
}

TEST(Wav, TheHeaderSaysWhatFollows) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t bytes;
  };
  // The last two cases are the edges: no audio at all, which leaves the bare header, and 3 bytes
  // where a frame of six channels takes 12. The sizes follow the bytes given, with no rounding to
  // whole frames and no padding.
  for (const auto& c : std::vector<Case>{{48000, 2, 8}, {44100, 1, 6}, {96000, 8, 0}, {8000, 6, 3}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const std::vector<uint8_t> pcm(c.bytes, 0x5a);
    const auto clip = beat::wav(pcm, c.rate, c.channels);
    // Must stop the test on failure, because the reads below index up to byte 43 unchecked.
    ASSERT_EQ(clip.size(), 44 + c.bytes);
    EXPECT_EQ(tag(clip, 0), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 8 bytes of audio make a file of 52
    // and a size of 44.
    EXPECT_EQ(u32(clip, 4), c.bytes + 36);
    EXPECT_EQ(tag(clip, 8), "WAVE");
    EXPECT_EQ(tag(clip, 12), "fmt ");
    EXPECT_EQ(u32(clip, 16), 16u);
    // Format 1 is plain integer PCM.
    EXPECT_EQ(u16(clip, 20), 1u);
    EXPECT_EQ(u16(clip, 22), c.channels);
    EXPECT_EQ(u32(clip, 24), c.rate);
    // Bytes per second, two for each sample: 48000 Hz in stereo gives 192000. The field at 32 is
    // the same sum for one frame, here 4.
    EXPECT_EQ(u32(clip, 28), c.rate * c.channels * 2);
    EXPECT_EQ(u16(clip, 32), c.channels * 2);
    EXPECT_EQ(u16(clip, 34), 16u);
    EXPECT_EQ(tag(clip, 36), "data");
    EXPECT_EQ(u32(clip, 40), c.bytes);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), clip.begin() + 44));
  }
}

// Points TMPDIR at a fresh folder, so that the clips written during a test can be counted there
// and nothing else is. tmp_ is declared after dir_ and so is destroyed first, while the folder it
// names is still held.
class Clip : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = velk::ScratchDir::make("beat-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    tmp_.emplace("TMPDIR", dir_->path().string());
  }
  // Counts the folder's direct entries; the empty braces make the default iterator, which marks
  // the end.
  size_t files() const { return size_t(std::distance(std::filesystem::directory_iterator(dir_->path()), {})); }
  std::optional<velk::ScratchDir> dir_;
  std::optional<testing_support::ScopedEnv> tmp_;
};

TEST_F(Clip, IsWrittenPrivatelyUnderAFreshNameAndDeletedWithItsOwner) {
  const auto pcm = samples({1, 2, 3, 4});
  std::string first_path;
  {
    auto first = beat::WavFile::write(pcm, 48000, 2);
    // The same audio written again by the same process, so a name made from the pid or the
    // contents alone would collide.
    auto second = beat::WavFile::write(pcm, 48000, 2);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    first_path = first.value().path();
    EXPECT_NE(first_path, second.value().path());
    const std::regex name(dir_->path().string() + "/velk-beat-" + std::to_string(getpid()) + R"(-\d+-\d+\.wav)");
    EXPECT_TRUE(std::regex_match(first_path, name)) << first_path;
    struct stat st {};
    // lstat doesn't follow a symbolic link, so the checks below are about the entry itself and not
    // about a file it might point to.
    ASSERT_EQ(::lstat(first_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(first_path, std::ios::binary);
    const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, beat::wav(pcm, 48000, 2));
    EXPECT_EQ(files(), 2u);
  }
  // Both owners went out of scope with the block above, and each took its file along.
  EXPECT_EQ(files(), 0u);
}

TEST_F(Clip, AFolderThatCannotTakeItGivesTheSystemsText) {
  // Lies over the fixture's own TMPDIR for this test and names a folder that was never created, so
  // the write fails with ENOENT.
  testing_support::ScopedEnv missing("TMPDIR", (dir_->path() / "gone").string());
  auto clip = beat::WavFile::write(samples({1}), 48000, 1);
  ASSERT_FALSE(clip.ok());
  EXPECT_EQ(clip.error(), "No such file or directory");
}

// 100 ms chunks as the tap sends them, each `level` loud.
beat::Chunk chunk(uint32_t rate, uint16_t channels, int16_t level, velk::Clock::time_point sent) {
  beat::Chunk c;
  c.rate = rate;
  c.channels = channels;
  c.sent = sent;
  // Dividing first gives frames per 100 ms, then samples: 48000 / 10 * 2 = 9600, or 19200 bytes. A
  // rate of 0 gives a chunk with no audio.
  for (uint32_t i = 0; i < rate / 10 * channels; ++i) {
    // The sign changes from sample to sample but the magnitude doesn't, so the chunk's peak is
    // exactly `level` for a level above 0.
    const int16_t v = (i % 2 == 0) ? level : int16_t(-level);
    c.pcm.push_back(uint8_t(uint16_t(v) & 0xff));
    c.pcm.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return c;
}

// add returns true while more audio is wanted. 79 chunks make 7.9 s; the 80th is kept and also
// ends the collection, and one sent after that is refused without changing the audio. The clock
// stands still throughout, so the length must come from the samples and not from the time that
// passed.
TEST(Collection, EndsAtEightSecondsOfChunks) {
  velk::ManualClock clock;
  beat::Collection c;
  for (int i = 1; i <= 79; ++i) ASSERT_TRUE(c.add(chunk(48000, 2, 1000, clock.now()), clock.now(), clock.wall()));
  EXPECT_FALSE(c.add(chunk(48000, 2, 1000, clock.now()), clock.now(), clock.wall())) << "the 80th chunk ends it";
  EXPECT_TRUE(c.ended());
  EXPECT_EQ(c.total_ns(), 8'000'000'000);
  EXPECT_EQ(c.pcm().size(), 80u * 19200);
  EXPECT_FALSE(c.add(chunk(48000, 2, 1000, clock.now()), clock.now(), clock.wall()));
  EXPECT_EQ(c.pcm().size(), 80u * 19200);
}

TEST(Collection, AChangeOfLayoutEndsItAndKeepsWhatCameBefore) {
  velk::ManualClock clock;
  // One case changes the channels and the other the rate, since either alone must end the
  // collection.
  for (const auto& [rate, channels] : std::vector<std::pair<uint32_t, uint16_t>>{{48000, 1}, {44100, 2}}) {
    beat::Collection c;
    ASSERT_TRUE(c.add(chunk(48000, 2, 1000, clock.now()), clock.now(), clock.wall()));
    EXPECT_FALSE(c.add(chunk(rate, channels, 1000, clock.now()), clock.now(), clock.wall()));
    EXPECT_EQ(c.channels(), 2u);
    EXPECT_EQ(c.rate(), 48000u);
    // 19200 bytes is the first chunk alone: audio of another layout can't go under the same
    // header, so the chunk that differs is not kept.
    EXPECT_EQ(c.pcm().size(), 19200u);
  }
}

TEST(Collection, DropsChunksWithoutRateOrChannels) {
  velk::ManualClock clock;
  beat::Collection c;
  // True here means that the collection goes on, not that the chunk was kept.
  EXPECT_TRUE(c.add(chunk(0, 2, 1000, clock.now()), clock.now(), clock.wall()));
  auto mute = chunk(48000, 2, 1000, clock.now());
  // Cleared after the chunk was built, so that it still carries audio and is dropped for its
  // channel count rather than for being empty.
  mute.channels = 0;
  EXPECT_TRUE(c.add(mute, clock.now(), clock.wall()));
  EXPECT_EQ(c.start_ms(), std::nullopt);
  ASSERT_TRUE(c.add(chunk(16000, 1, 1000, clock.now()), clock.now(), clock.wall()));
  EXPECT_EQ(c.rate(), 16000u) << "the first kept chunk sets the layout";
}

// The first sample was heard one chunk's length before the chunk was sent.
TEST(Collection, TheStartIsTheFirstChunksSendingLessItsLength) {
  velk::ManualClock clock;
  const auto sent = clock.now();
  // Puts 250 ms between sending and adding, so that a start counted from the moment of adding
  // would come out wrong.
  clock.advance(250ms);
  beat::Collection c;
  c.add(chunk(48000, 2, 1000, sent), clock.now(), clock.wall());
  const double wall_ms =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count());
  ASSERT_TRUE(c.start_ms());
  // The wall time at adding, less the 250 ms the chunk was under way and the 100 ms it lasts.
  EXPECT_DOUBLE_EQ(*c.start_ms(), wall_ms - 250 - 100);
}

// Both limits are inclusive and both must be met: 40 chunks are 4.0 s and pass while 39 don't, and
// level 64 passes while 63 doesn't. The case with no chunks covers a collection that never got a
// layout.
TEST(Collection, WorthAnalysingFromFourSecondsAndAPeakOf64) {
  struct Case {
    int chunks;
    int16_t level;
    bool worth;
  };
  velk::ManualClock clock;
  for (const auto& c :
       std::vector<Case>{{39, 1000, false}, {40, 1000, true}, {40, 63, false}, {40, 64, true}, {0, 0, false}}) {
    beat::Collection col;
    for (int i = 0; i < c.chunks; ++i) col.add(chunk(48000, 2, c.level, clock.now()), clock.now(), clock.wall());
    EXPECT_EQ(beat::worth_analysing(col), c.worth) << c.chunks << " chunks at " << c.level;
  }
}

// A rhythm pair the tests install: it records the clip it was handed and
// answers the text it is given.
struct Analyser {
  // The pair is installed as plain functions that carry no state of their own, so what they answer
  // and record is static and shared between tests. install clears it.
  static inline std::string answer;
  static inline bool answers = true;
  static inline std::vector<std::string> paths;
  static inline std::vector<std::vector<uint8_t>> clips;
  static inline int released = 0;
  // Reads the clip during the call, because the file is deleted once the analysis is over and a
  // test could no longer open it.
  static char* find(const char* path) {
    paths.emplace_back(path);
    std::ifstream in(path, std::ios::binary);
    clips.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // strdup allocates with malloc, which release matches with free. A null answer hands over
    // nothing to release.
    return answers ? strdup(answer.c_str()) : nullptr;
  }
  static void release(char* text) {
    ++released;
    std::free(text);
  }
  // Starts the records afresh, so the counts a test checks begin at its latest install.
  static void install(std::string text, bool gives = true) {
    answer = std::move(text);
    answers = gives;
    paths.clear();
    clips.clear();
    released = 0;
    kit::install_rhythm(find, release);
  }
};

// An answer that can't be read as a beat, and no answer at all, are both a success without a beat;
// an error is kept for a clip that couldn't be written. In each case the clip must be gone
// afterwards, and the text released exactly once if there was one.
TEST_F(Clip, AnalysingWritesTheClipHandsItOverAndDeletesIt) {
  struct Case {
    const char* what;
    std::string answer;
    bool answers;
    std::optional<Beat> beat;
  };
  velk::ManualClock clock;
  beat::Collection col;
  for (int i = 0; i < 80; ++i) col.add(chunk(48000, 2, 2000, clock.now()), clock.now(), clock.wall());
  // Taken from the collection, because the expected anchor counts from the clip's start: the last
  // beat at 2.0 s lands at start + 2000.
  const double start = *col.start_ms();
  const std::vector<Case> cases{
      {"beats", R"({"beats":[0.5,1.0,1.5,2.0]})", true, Beat{120, start + 2000}},
      {"not JSON", "la la la", true, std::nullopt},
      {"no answer", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Analyser::install(c.answer, c.answers);
    auto answer = beat::analyse(col);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), c.beat);
    ASSERT_EQ(Analyser::paths.size(), 1u);
    EXPECT_EQ(Analyser::clips.at(0), beat::wav(col.pcm(), 48000, 2));
    EXPECT_EQ(Analyser::released, c.answers ? 1 : 0);
    EXPECT_EQ(files(), 0u) << "the clip is gone";
    kit::stand_in::uninstall_rhythm();
  }
}

TEST_F(Clip, SilenceIsNeverHandedToTheAnalyser) {
  velk::ManualClock clock;
  beat::Collection col;
  // Eight seconds is long enough, so the level of 63, one below the limit, is what keeps this from
  // being analysed. The analyser installed below would have answered 90, so an empty result also
  // shows that it wasn't asked.
  for (int i = 0; i < 80; ++i) col.add(chunk(48000, 2, 63, clock.now()), clock.now(), clock.wall());
  Analyser::install(R"({"beats":[1],"bpm":90})");
  auto answer = beat::analyse(col);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), std::nullopt);
  EXPECT_TRUE(Analyser::paths.empty());
}

TEST_F(Clip, AClipThatCannotBeWrittenIsRefusedWithTheSystemsText) {
  velk::ManualClock clock;
  beat::Collection col;
  for (int i = 0; i < 80; ++i) col.add(chunk(48000, 2, 2000, clock.now()), clock.now(), clock.wall());
  Analyser::install(R"({"beats":[1],"bpm":90})");
  // Set after the collection is filled; the folder matters only when analyse writes the clip. The
  // failure comes before the hand-over, so the analyser sees no path.
  testing_support::ScopedEnv missing("TMPDIR", (dir_->path() / "gone").string());
  auto answer = beat::analyse(col);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No such file or directory");
  EXPECT_TRUE(Analyser::paths.empty());
}

// Sends music_beat through a headless app whose clock moves only when a test advances it. The
// player is passed as JSON, so that values other than text can be sent too.
class MusicBeat : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = testing_support::make_shell_app();
    clock_ = std::make_shared<velk::ManualClock>();
    h_.app->set_clock(clock_);
  }
  tk::Answer beat(tk::Json player) { return testing_support::call(*h_.app, "music_beat", {{"player", player}}); }
  testing_support::HeadlessApp h_;
  std::shared_ptr<velk::ManualClock> clock_;
};

// The missing analyser is noticed before the name is looked at: even "Winamp" and the empty name
// are answered with null here, where the next test has them refused.
TEST_F(MusicBeat, WithoutTheAnalyserEveryPlayerIsNull) {
  for (const char* player : {"Music", "Spotify", "music", "Spotify ", "Winamp", ""}) {
    auto answer = beat(player);
    ASSERT_TRUE(answer.ok()) << player << ": " << answer.error();
    EXPECT_EQ(answer.value().json, nullptr) << player;
  }
  EXPECT_TRUE(sa::process_reads().empty()) << "no process is listed";
  EXPECT_TRUE(sa::calls().empty()) << "no tap is made";
}

// Names match exactly, in case and in spaces, and the refusal repeats the name untouched, so the
// empty one gives a text that starts with a space. It comes before the process list is read.
TEST_F(MusicBeat, WithTheAnalyserAnUnknownPlayerIsRefusedAsGiven) {
  Analyser::install(R"({"beats":[1],"bpm":90})");
  for (const std::string player : {"music", "MUSIC", "Spotify ", " Spotify", "spotify", "Winamp", ""}) {
    auto answer = beat(player);
    ASSERT_FALSE(answer.ok()) << player;
    EXPECT_EQ(answer.error(), player + " isn't a player Velk dances to.");
  }
  EXPECT_TRUE(Analyser::paths.empty());
  EXPECT_TRUE(sa::process_reads().empty());
}

// A wrong type or a missing player is an error even though this test installs no analyser, unlike
// an unknown name, which would be null then. The arguments are therefore checked before the
// command's own answer.
TEST_F(MusicBeat, APlayerThatIsNotTextIsTheDispatchersRefusal) {
  for (const tk::Json& player : {tk::Json(5), tk::Json(nullptr), tk::Json::array()}) {
    EXPECT_FALSE(beat(player).ok()) << player.dump();
  }
  EXPECT_FALSE(testing_support::call(*h_.app, "music_beat", tk::Json::object()).ok());
}

// A listen through the audio hardware's stand-in: Spotify (pid 500) and a
// helper it started (pid 501) play; another app (pid 600) does too.
class Listen : public MusicBeat {
 protected:
  void SetUp() override {
    // Must come first: it makes the app and the clock that listen and at_once use.
    MusicBeat::SetUp();
    auto dir = velk::ScratchDir::make("beat-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    tmp_.emplace("TMPDIR", dir_->path().string());
    // Spotify is known by its bundle id. Its helper has none and is tied to it only by its parent,
    // 500, while 600 hangs from process 1. A tap on Spotify should therefore take objects 21 and
    // 22 and leave out 23.
    sa::set_processes({{.id = 21, .pid = 500, .bundle_id = "com.spotify.client"},
                       {.id = 22, .pid = 501, .bundle_id = ""},
                       {.id = 23, .pid = 600, .bundle_id = "com.example.other"}});
    sa::set_pid_object(500, 21);
    sa::set_parent(501, 500);
    sa::set_parent(500, 1);
    sa::set_parent(600, 1);
    sa::set_tap_format(sa::float_format(8000, 1));
    Analyser::install(R"({"beats":[0.5,1.0,1.5,2.0]})");
  }

  // 100 ms callbacks of 8 kHz mono, a sine or silence.
  static std::vector<sa::Callback> script(size_t callbacks, bool loud = true) {
    std::vector<sa::Callback> out;
    for (size_t i = 0; i < callbacks; ++i) {
      if (loud) {
        // 800 frames are 100 ms at 8 kHz. The last argument is the number of frames in the
        // callbacks before this one, which lets the sine run on across them.
        out.push_back(sa::sine_interleaved(1, 800, i * 800));
      } else {
        out.push_back({sa::Buffer{.channels = 1, .samples = std::vector<float>(800, 0.0f)}});
      }
    }
    return out;
  }

  // music_beat for Spotify, the clock moved on in 10 ms steps until it
  // answers; the time it took on the clock.
  std::string listen(velk::Clock::duration* took = nullptr) {
    const auto began = clock_->now();
    auto answer = testing_support::start_call(*h_.app, "music_beat", {{"player", "Spotify"}});
    // Bounded in real time, because the manual clock would go on advancing for ever if the answer
    // never came.
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (answer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      clock_->advance(10ms);
      h_.app->drain_main_queue();
      // A short real pause lets the other threads act on the new time; without it the clock could
      // run to the deadline before they had delivered their audio.
      std::this_thread::sleep_for(100us);
    }
    if (took) *took = clock_->now() - began;
    auto a = testing_support::await_call(*h_.app, std::move(answer));
    // The prefix tells an answer from a refusal, so a null beat reads "ok: null" and an error is
    // its bare text.
    return a.ok() ? "ok: " + a.value().json.dump() : a.error();
  }
  // music_beat for Spotify with the clock standing still: an answer that
  // needed a wait would never come.
  std::string at_once() {
    auto a = testing_support::call(*h_.app, "music_beat", {{"player", "Spotify"}});
    return a.ok() ? "ok: " + a.value().json.dump() : a.error();
  }
  size_t files() const { return size_t(std::distance(std::filesystem::directory_iterator(dir_->path()), {})); }

  std::optional<velk::ScratchDir> dir_;
  std::optional<testing_support::ScopedEnv> tmp_;
};

TEST_F(Listen, EightSecondsOfThePlayerAreTappedAnalysedAndLetGo) {
  sa::set_io_script(script(80));
  const auto wall_before = clock_->wall();
  const std::string answer = listen();
  ASSERT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  const auto beat = tk::Json::parse(answer.substr(4));
  EXPECT_EQ(beat.at("bpm"), 120.0);
  const double before_ms =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(wall_before.time_since_epoch()).count());
  // Both bounds add 2000 for the last beat at 2.0 s. The upper one allows for the whole 11 s a
  // listen may last.
  EXPECT_GE(beat.at("anchor").get<double>(), before_ms - 100 + 2000) << "the clip began at the earliest one chunk "
                                                                        "before the tap started";
  EXPECT_LE(beat.at("anchor").get<double>(), before_ms + 11'000 + 2000);
  const auto calls = sa::calls();
  ASSERT_FALSE(calls.empty());
  // Objects 21 and 22 are Spotify and its helper; the other app's 23 must not be in the list.
  EXPECT_EQ(calls.front(), "create_process_tap(of [21,22], Velk beat)");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_thread(velk-tap-Velk beat)"), calls.end());
  EXPECT_EQ(sa::live_objects(), 0u) << "the tap is gone";
  ASSERT_EQ(Analyser::clips.size(), 1u);
  const auto& clip = Analyser::clips[0];
  // The tap delivers floats but the clip holds 16-bit samples: 64,000 of them take 128,000 bytes
  // after the 44 of the header.
  ASSERT_EQ(clip.size(), 44u + 64'000 * 2) << "8 s of 8 kHz mono";
  EXPECT_EQ(u32(clip, 24), 8000u);
  EXPECT_EQ(u16(clip, 22), 1u);
  EXPECT_EQ(files(), 0u) << "the clip is gone";
}

// 39 callbacks fall just short of the four seconds needed, and the last case sets no script at
// all. All of them end as null rather than as an error, with the tap gone and the analyser not
// asked.
TEST_F(Listen, TooLittleSilentOrNoAudioIsNullByTheDeadline) {
  struct Case {
    const char* what;
    std::optional<std::vector<sa::Callback>> script;
  };
  const std::vector<Case> cases{
      {"3.9 s", script(39)},
      {"silence", script(80, false)},
      {"no IO at all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Analyser::install(R"({"beats":[0.5,1.0,1.5,2.0]})");
    if (c.script) sa::set_io_script(*c.script);
    velk::Clock::duration took{};
    EXPECT_EQ(listen(&took), "ok: null");
    // Silence still fills the eight seconds, so that listen may end before the deadline; the other
    // two can't fill up and have to wait for it.
    if (std::string(c.what) != "silence") {
      EXPECT_GE(took, 11s) << "it waited for the deadline";
    }
    EXPECT_TRUE(Analyser::paths.empty());
    EXPECT_EQ(sa::live_objects(), 0u);
    // Clears the script, so that the case without IO doesn't replay the silence before it.
    sa::set_io_script({});
    kit::stand_in::uninstall_rhythm();
  }
}

TEST_F(Listen, APlayerThatIsNotRunningIsNullWithoutATapOrAWait) {
  // Replaces the fixture's list. The bundle id of 700 merely begins with Spotify's, which must not
  // make it the player.
  sa::set_processes({{.id = 23, .pid = 600, .bundle_id = "com.example.other"},
                     {.id = 24, .pid = 700, .bundle_id = "com.spotify.client.helper"}});
  EXPECT_EQ(at_once(), "ok: null");
  EXPECT_TRUE(sa::calls().empty());
}

// Both failures are errors, unlike a player that isn't running, which is null. at_once leaves the
// clock still, so neither may depend on a wait.
TEST_F(Listen, AListThatCannotBeReadOrATapThatCannotStartIsRefusedAtOnce) {
  sa::fail_process_list(platform::audio::kErrParam);
  EXPECT_EQ(at_once(), "The players couldn't be found (-50).");
  EXPECT_TRUE(sa::calls().empty());
  sa::fail_process_list(platform::audio::kErrBadObject);
  EXPECT_EQ(at_once(), "The players couldn't be found (560947818).");
  // Zero lifts the failure, so the next call gets past the list and fails at the tap instead.
  sa::fail_process_list(0);
  sa::fail("create_process_tap", platform::audio::kErrParam);
  // The question marks are escaped because two of them followed by a quote form a trigraph, which
  // some language modes replace.
  EXPECT_EQ(at_once(),
            "Could not create the audio tap (-50 ('\?\?\?\?')). Tick VelkOS under System Settings \u25b8 Privacy & "
            "Security \u25b8 Audio Recording.");
  EXPECT_EQ(sa::live_objects(), 0u);
}

}  // namespace
