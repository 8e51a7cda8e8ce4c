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
#include <memory>
#include <optional>
#include <span>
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

// Whether `address` is an IPv4 one in its mapped form.
bool is_mapped(const std::array<uint8_t, 16>& address);

class TcpRows {
 public:
  // Reads the rows of a file in the format of /proc/net/tcp or /proc/net/tcp6
  // from `fd`, and gives uids[i] the owner of the row whose ends are wanted[i]
  // (`wanted` sorted, without repeats), leaving it as it is when there is
  // none; it stops once every uids[i] is set. TIME_WAIT and LISTEN rows are no
  // one's: a closed end lingers without its owner, and a listener is not a
  // client. A line that does not read as a row is skipped, however long.
  // False when a read fails.
  bool find(int fd, std::span<const TcpEnds> wanted, std::span<std::optional<uid_t>> uids);

  // One line, without its newline: its ends, state and owner, or nothing
  // when it is not a row.
  struct Row {
    TcpEnds ends;
    unsigned state = 0;
    uid_t uid = 0;
  };
  static std::optional<Row> parse(std::string_view line);

 private:
  std::unique_ptr<char[]> buffer_;  // made at the first read, kept for the next
};

}  // namespace tk
