/*
 * Builds a headless app for tests and talks to local servers over plain loopback sockets, with no
 * HTTP library between the test and the bytes.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

HeadlessApp make_app(std::vector<tk::WindowConfig> windows) {
  auto backend = std::make_unique<tk::HeadlessBackend>();
  // The pointer is taken first, since the move below leaves `backend` null.
  HeadlessApp h{backend.get(), nullptr};
  h.app = std::make_unique<tk::App>(tk::AppContext{"app.velk.test", {}}, std::move(backend));
  for (auto& w : windows) {
    if (!h.app->create_window(std::move(w)).ok()) throw std::runtime_error("window not made");
  }
  return h;
}

tk::WindowConfig window(const std::string& label, bool visible) {
  tk::WindowConfig w;
  w.label = label;
  w.title = label;
  w.url = "velk://localhost/index.html";
  w.visible = visible;
  return w;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname then reads back which.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // Nothing holds the port once the socket is closed, so bind it soon.
  return ntohs(a.sin_port);
}

std::string raw_http(uint16_t port, const std::string& request, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    // A refused connection reads the same as a server that sends nothing.
    return "";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error here, not a SIGPIPE that ends the test
    // process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The timeout restarts with each chunk: at 200 ms, a connection left open returns 200 ms after
  // its last bytes.
  while (::poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace testing_support
