#include "toolkit/tcp_rows.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace tk {
namespace {

// A row is some 150 bytes (tcp) or 180 (tcp6); a read takes several hundred.
constexpr size_t kBuffer = 64 * 1024;

std::string_view next_field(std::string_view& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Exactly `digits` hexadecimal digits (at most 8), upper or lower case.
bool hex(std::string_view text, size_t digits, uint32_t& value) {
  if (text.size() != digits) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" or the same with 32 digits of address. The kernel prints
// each 4 bytes of the address as it holds them, read as a number of this
// machine's order, so they are put back the same way.
bool parse_end(std::string_view field, std::array<uint8_t, 16>& address, uint16_t& port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view digits = field.substr(0, colon);
  uint32_t value;
  if (!hex(field.substr(colon + 1), 4, value)) return false;
  port = static_cast<uint16_t>(value);
  address = {};
  if (digits.size() == 8) {
    if (!hex(digits, 8, value)) return false;
    address[10] = address[11] = 0xff;
    std::memcpy(&address[12], &value, 4);
    return true;
  }
  if (digits.size() != 32) return false;
  for (size_t word = 0; word < 4; ++word) {
    if (!hex(digits.substr(word * 8, 8), 8, value)) return false;
    std::memcpy(&address[word * 4], &value, 4);
  }
  return true;
}

}  // namespace

std::optional<TcpRows::Row> TcpRows::parse(std::string_view line) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
  const std::string_view slot = next_field(line);
  if (slot.size() < 2 || slot.back() != ':') return std::nullopt;
  Row row;
  uint32_t value;
  if (!parse_end(next_field(line), row.ends.local, row.ends.local_port) ||
      !parse_end(next_field(line), row.ends.remote, row.ends.remote_port) || !hex(next_field(line), 2, value))
    return std::nullopt;
  row.state = value;
  for (int skip = 0; skip < 3; ++skip)  // the queues, the timer, the retransmissions
    if (next_field(line).empty()) return std::nullopt;
  const std::string_view uid = next_field(line);
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), number);
  if (uid.empty() || error != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
  row.uid = static_cast<uid_t>(number);
  return row;
}

bool TcpRows::read(int fd, const std::function<void(const Row&)>& each) {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBuffer);
  char* const buffer = buffer_.get();
  auto take = [&](std::string_view line) {
    if (const auto row = parse(line)) each(*row);
  };
  size_t held = 0;        // of a line whose end has not been read yet
  bool skipping = false;  // the rest of a line longer than the buffer
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, kBuffer - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      if (held > 0 && !skipping) take({buffer, held});
      return true;
    }
    const size_t end = held + static_cast<size_t>(n);
    size_t start = 0;
    while (const void* newline = std::memchr(buffer + start, '\n', end - start)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer);
      if (!skipping) take({buffer + start, at - start});
      skipping = false;
      start = at + 1;
    }
    held = end - start;
    if (held == kBuffer) {
      skipping = true;
      held = 0;
    } else if (start > 0) {
      std::memmove(buffer, buffer + start, held);
    }
  }
}

}  // namespace tk
