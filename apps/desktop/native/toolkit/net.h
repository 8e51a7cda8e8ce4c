#pragma once
// Name resolution and socket addresses, as the port check, the wait for the
// page server and the page server itself use them.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace tk {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string host;     // numeric, "127.0.0.1" or "::1"
  std::string display;  // with the port: "127.0.0.1:24752", "[::1]:24752"
};

// The stream addresses of a host name, in the resolver's order. The error is
// the resolver's own text.
velk::Result<std::vector<SocketAddress>> resolve(const std::string& host, uint16_t port);

// A numeric address and port as an address ("127.0.0.1", "::1").
velk::Result<SocketAddress> numeric_address(const std::string& host, uint16_t port);

}  // namespace tk
