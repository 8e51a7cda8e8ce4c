#pragma once
// The owners of TCP sockets from the rows of /proc/net/tcp and /proc/net/tcp6,
// which list every socket of the process's network with its owner's uid (the
// value the kernel's socket table gives) and which any user may read. Where
// the table cannot be asked, the page server reads them, once for all the
// connections it must learn about.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tk {

// A TCP socket's two ends as its row shows them: its own address and port,
// then the other end's. IPv4 addresses are kept in their IPv6-mapped form, so
// that a row of /proc/net/tcp and one of /proc/net/tcp6 for an IPv6 socket
// connected to an IPv4 address read alike.
struct TcpEnds {
  std::array<uint8_t, 16> local{}, remote{};
  uint16_t local_port = 0, remote_port = 0;
  auto operator<=>(const TcpEnds&) const = default;
};

class TcpRows {
 public:
  // One line, without its newline: its ends, state and owner, or nothing
  // when it is not a row.
  struct Row {
    TcpEnds ends;
    unsigned state = 0;
    uid_t uid = 0;
  };
  static std::optional<Row> parse(std::string_view line);

  // Reads a file in the format of /proc/net/tcp or /proc/net/tcp6 from `fd`
  // to its end and hands each row to `each`. A line that does not read as a
  // row is skipped, however long. False when a read fails.
  bool read(int fd, const std::function<void(const Row&)>& each);

 private:
  std::unique_ptr<char[]> buffer_;  // made at the first read, kept for the next
};

}  // namespace tk
