/*
 * Places files on the scene's desktop, asks mac_recording_audio for each and checks the bytes or
 * the error that comes back. Most tests put a shell stub in place of afconvert, so that they can
 * decide what each try writes and how it exits, while the first one converts a real WAV. Together
 * they fix the order of events: a try with a sample rate, a plainer second try, then the file's
 * own bytes. The scratch copy must be gone after either outcome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/programs.h"
#include "files_scene.h"

namespace {

namespace fs = std::filesystem;
using files_support::read_file;
using files_support::write_file;

// A two-second stereo WAV at 44.1 kHz.
std::string wav() {
  // Two seconds are 88,200 frames of two 16-bit samples, so 352,800 bytes of sound. The peak of
  // 8000 stays well inside int16_t.
  const uint32_t rate = 44100, frames = rate * 2;
  std::string data;
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(i / 20.0));
    for (int ch = 0; ch < 2; ++ch) data.append(reinterpret_cast<const char*>(&v), 2);
  }
  // Copies the number's bytes as they lie in memory, which gives the little-endian fields a WAV
  // needs on a little-endian machine.
  const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // 36 counts the header bytes after the size field: 4 for WAVE, 24 for the format chunk and 8 for
  // the data chunk's head. A frame takes 4 bytes, hence rate * 4 bytes a second.
  return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(rate) +
         u32(rate * 4) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

class Recording : public files_scene::RealScene {
 protected:
  tk::Answer audio(const fs::path& path) { return call("mac_recording_audio", {{"path", path.string()}}); }
  // Uses EXPECT, since ASSERT cannot return from a function that has a result. A failed call gives
  // an empty string, so the caller goes on to its own comparison.
  std::string bytes(const fs::path& path) {
    auto a = audio(path);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    if (!a.ok()) return {};
    EXPECT_TRUE(a.value().bytes.has_value());
    return a.value().bytes.value_or("");
  }
  fs::path at(const std::string& name) const { return desktop() / name; }
};

TEST_F(Recording, AWavBecomesOneChannelOfAacAt16kHz) {
  write_file(at("memo.wav"), wav());
  const std::string copy = bytes(at("memo.wav"));
  // Comes before substr, which throws when the start lies past the end.
  ASSERT_GT(copy.size(), 8u);
  EXPECT_EQ(copy.substr(4, 4), "ftyp");
  EXPECT_LT(copy.size(), 20'000u);  // about 4 kB a second
  // What velk-mac as afinfo reads back from the copy: two seconds of sound.
  write_file(at("copy.m4a"), copy);
  auto ran = actions::run(actions::programs::afinfo(), {at("copy.m4a").string()}, std::chrono::seconds(5));
  ASSERT_TRUE(ran.ok());
  EXPECT_NE(ran.value().out.find("estimated duration: 2."), std::string::npos) << ran.value().out;
  EXPECT_NE(ran.value().out.find("Data format:    1 ch, 16000 Hz, aac"), std::string::npos) << ran.value().out;
}

TEST_F(Recording, NoScratchFileStays) {
  write_file(at("a.caf"), "own bytes");
  const fs::path seen = home->path() / "seen";
  // The loop leaves the last argument in $last, which is the output path. Each run notes that path
  // in "seen" so that it can be looked up afterwards.
  stub("afconvert", "for last; do :; done\necho \"$last\" >> \"$HOME/seen\"\nprintf copy > \"$last\"");
  EXPECT_EQ(bytes(at("a.caf")), "copy");
  // This stub writes something and then fails, so the partial output must not be taken for a copy.
  stub("afconvert", "for last; do :; done\necho \"$last\" >> \"$HOME/seen\"\nprintf partial > \"$last\"; exit 1");
  EXPECT_EQ(bytes(at("a.caf")), "own bytes");
  std::istringstream lines(files_support::read_file(seen));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(fs::path(line).filename().string().starts_with("velkos-recording-")) << line;
    EXPECT_FALSE(fs::exists(line)) << line;
  }
  // One run for the success and two for the failure, because a failed first try is followed by a
  // second.
  EXPECT_EQ(count, 3);
}

TEST_F(Recording, TheSecondTryAndThenTheFileItself) {
  write_file(at("a.caf"), "own bytes");
  // The first try (with a sample rate) fails; the second writes the copy.
  stub("afconvert", R"(case "$4" in aac@16000) exit 1;; esac
for last; do :; done
printf second > "$last")");
  EXPECT_EQ(bytes(at("a.caf")), "second");
  // Both write nothing, or an empty file, or fail: the file's own bytes.
  for (const char* body : {"exit 0", "for last; do :; done\n: > \"$last\"", "exit 3"}) {
    stub("afconvert", body);
    EXPECT_EQ(bytes(at("a.caf")), "own bytes") << body;
  }
}

TEST_F(Recording, WhatCannotBeSentOrFound) {
  stub("afconvert", "exit 1");
  write_file(at("big.mov"), "");
  // One byte more than 500 MiB (500 * 1,048,576 = 524,288,000), reached without writing the
  // content.
  fs::resize_file(at("big.mov"), 524'288'001);
  EXPECT_EQ(audio(at("big.mov")).error(),
            "big.mov is too big to send as it is. Save just its sound (QuickTime Player: File \u25B8 Export As \u25B8 "
            "Audio Only) and drop that.");
  fs::create_directory(at("Folder.m4a"));
  EXPECT_EQ(audio(at("Folder.m4a")).error(), "Folder.m4a could not be read.");
  // Opening a pipe for reading normally waits for a writer, so the call has to turn it down
  // without getting stuck there.
  ASSERT_EQ(::mkfifo(at("pipe.m4a").c_str(), 0644), 0);
  EXPECT_EQ(audio(at("pipe.m4a")).error(), "pipe.m4a could not be read.");
  // The stub leaves a mark when it runs; the missing mark proves that a missing recording never
  // starts the converter.
  stub("afconvert", "echo ran >> \"$HOME/ran\"; exit 1");
  EXPECT_EQ(audio(at("gone.m4a")).error(), "That recording is not there any more.");
  EXPECT_FALSE(fs::exists(home->path() / "ran"));
}

TEST_F(Recording, TheArgumentsOfBothTries) {
  actions::Recorder rec;
  actions::ScopedRunner scoped(rec);
  // A name with a leading dash would be read as an option. The call is given the bare relative
  // name, hence the chdir, and has to pass it on as ./-x.m4a.
  write_file(home->path() / "-x.m4a", "x");
  ASSERT_EQ(::chdir(home->path().c_str()), 0);
  EXPECT_EQ(bytes("-x.m4a"), "x");
  const auto calls = rec.calls_to(actions::programs::afconvert());
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].args;
  ASSERT_EQ(first.size(), 10u);
  // The tenth argument is the scratch path, which is checked separately by its prefix and ending.
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 9),
            (std::vector<std::string>{"-f", "m4af", "-d", "aac@16000", "-c", "1", "-b", "32000", "./-x.m4a"}));
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(300));
  const auto& second = calls[1].args;
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 7),
            (std::vector<std::string>{"-f", "m4af", "-d", "aac", "-c", "1", "./-x.m4a"}));
  EXPECT_EQ(second.back(), first.back());
  EXPECT_TRUE(fs::path(first.back()).filename().string().starts_with("velkos-recording-"));
  EXPECT_TRUE(first.back().ends_with(".m4a"));
  // Removed after each try.
  EXPECT_FALSE(fs::exists(first.back()));
}

}  // namespace
