/*
 * Turns host names and numeric addresses into socket addresses that carry both the raw form for
 * socket calls and printable text. Both public functions share one getaddrinfo lookup: resolve
 * returns the whole list, while numeric_address forbids name resolution and takes the first entry.
 */
#include "toolkit/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "util/errors.h"

namespace tk {
namespace {

SocketAddress from_addrinfo(const addrinfo* ai, uint16_t port) {
  SocketAddress a;
  std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
  a.length = static_cast<socklen_t>(ai->ai_addrlen);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ai->ai_family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf));
    a.host = buf;
    // The brackets keep the port apart from the colons of the address: ::1 with port 8080 becomes
    // [::1]:8080.
    a.display = "[" + a.host + "]:" + std::to_string(port);
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
    a.host = buf;
    a.display = a.host + ":" + std::to_string(port);
  }
  return a;
}

velk::Result<std::vector<SocketAddress>> lookup(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // EAI_SYSTEM means the real cause is in errno; the other codes have their own text.
  if (rc != 0) return velk::Err{rc == EAI_SYSTEM ? velk::errno_text(errno) : std::string(gai_strerror(rc))};
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(from_addrinfo(ai, port));
  }
  // The entries in `out` are copies, so they outlive the resolver's list.
  freeaddrinfo(res);
  return out;
}

}  // namespace

velk::Result<std::vector<SocketAddress>> resolve(const std::string& host, uint16_t port) {
  return lookup(host, port, 0);
}

velk::Result<SocketAddress> numeric_address(const std::string& host, uint16_t port) {
  auto r = lookup(host, port, AI_NUMERICHOST);
  if (!r.ok()) return velk::Err{r.error()};
  if (r.value().empty()) return velk::Err{"no address"};
  return r.value().front();
}

}  // namespace tk
