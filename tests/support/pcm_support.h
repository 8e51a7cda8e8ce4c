#pragma once
// Sound for the audio tests: a sine written as a WAV that pw-play can play,
// and the 16-bit PCM that `system-tap-frame` carries, decoded from base64.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pcm_support {

inline constexpr double kPi = 3.14159265358979323846;

// A 16-bit stereo WAV at 48 kHz of a sine.
inline void write_sine(const std::filesystem::path& path, double amplitude, int seconds, double hertz = 440) {
  constexpr uint32_t rate = 48000;
  const uint32_t frames = rate * uint32_t(seconds);
  const uint32_t data_size = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_size);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_size);
  std::vector<int16_t> samples(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i)
    samples[2 * i] = samples[2 * i + 1] =
        int16_t(std::lround(amplitude * 32767 * std::sin(2 * kPi * hertz * i / rate)));
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// Little-endian 16-bit samples from standard base64.
inline std::vector<int16_t> decode_pcm(const std::string& b64) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    const int v = value(c);
    if (v < 0) break;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(char((acc >> bits) & 0xFF));
    }
  }
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  return out;
}

// The largest magnitude among `samples`.
inline int peak(const std::vector<int16_t>& samples) {
  int loudest = 0;
  for (const int16_t s : samples) loudest = std::max(loudest, std::abs(int(s)));
  return loudest;
}

}  // namespace pcm_support
