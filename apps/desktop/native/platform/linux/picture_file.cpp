#include "platform/linux/picture_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::picture_file {

namespace {

constexpr size_t kWindow = 64 << 10;

}  // namespace

size_t read_into(int fd, uint64_t at, char* into, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

std::string read_at(int fd, uint64_t at, size_t n) {
  std::string out(n, '\0');
  out.resize(read_into(fd, at, out.data(), n));
  return out;
}

int Window::byte(uint64_t at) {
  if (at >= size_) return -1;
  if (at < start_ || at - start_ >= bytes_.size()) {
    // A walk goes forward: the window starts where it is asked.
    start_ = at;
    bytes_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - at)));
    bytes_.resize(read_into(fd_, at, bytes_.data(), bytes_.size()));
    if (bytes_.empty()) return -1;
  }
  return static_cast<unsigned char>(bytes_[at - start_]);
}

long Window::le16(uint64_t at) {
  const int low = byte(at), high = byte(at + 1);
  return low < 0 || high < 0 ? -1 : low | high << 8;
}

long Window::be16(uint64_t at) {
  const int high = byte(at), low = byte(at + 1);
  return low < 0 || high < 0 ? -1 : low | high << 8;
}

uint64_t Window::seek(uint64_t at, unsigned char value, bool other) {
  while (at < size_) {
    if (byte(at) < 0) return size_;  // moves the window to `at` when it lies outside
    const char* const begin = bytes_.data() + (at - start_);
    const char* const end = bytes_.data() + bytes_.size();
    const char* const hit =
        other ? std::find_if(begin, end, [value](char c) { return static_cast<unsigned char>(c) != value; })
              : static_cast<const char*>(std::memchr(begin, value, static_cast<size_t>(end - begin)));
    if (hit && hit != end) return start_ + static_cast<uint64_t>(hit - bytes_.data());
    at = start_ + bytes_.size();
  }
  return size_;
}

std::optional<JpegFrame> jpeg_frame(Window& file) {
  if (file.byte(0) != 0xff || file.byte(1) != 0xd8) return std::nullopt;
  uint64_t at = 2;
  for (;;) {
    // As the decoder finds the next marker: bytes that are none are passed
    // over, and so are fill bytes and a stuffed zero, each run of them a
    // window at a time.
    int marker = 0;
    do {
      at = file.seek(file.seek(at, 0xff), 0xff, true);
      marker = file.byte(at++);
    } while (marker == 0);
    if (marker < 0) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length follows
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda) return std::nullopt;
    const long length = file.be16(at);
    if (length < 2) return std::nullopt;
    // Every start of frame: C0 to CF, but for the tables C4, C8 and CC.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      const long height = file.be16(at + 3), width = file.be16(at + 5);
      const int components = file.byte(at + 7);
      if (length < 8 || height < 0 || width < 0 || components < 0) return std::nullopt;
      return JpegFrame{static_cast<unsigned>(width), static_cast<unsigned>(height), components};
    }
    at += static_cast<uint64_t>(length);
  }
}

std::optional<BmpHeader> bmp_header(std::string_view head) {
  const auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(head[at]) | static_cast<unsigned char>(head[at + 1]) << 8);
  };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (!head.starts_with("BM") || head.size() < 26) return std::nullopt;
  if (u32(14) == 12) return BmpHeader{u16(18), u16(20), static_cast<int>(u16(24))};
  if (head.size() < 30) return std::nullopt;
  // A negative height: the rows from the top.
  const int64_t height = static_cast<int32_t>(u32(22));
  const int32_t width = static_cast<int32_t>(u32(18));
  if (width < 0) return std::nullopt;
  return BmpHeader{static_cast<uint32_t>(width), static_cast<uint32_t>(height < 0 ? -height : height),
                   static_cast<int>(u16(28))};
}

}  // namespace platform::picture_file
