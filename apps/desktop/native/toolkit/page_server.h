#pragma once
// The local page server: plain HTTP/1.1 with keep-alive on the listening
// sockets it is handed (start-up's port check makes them, so the port is
// never free between the check and the server). One thread waits on all
// connections at once and answers complete requests one at a time from the
// page look-up, so a slow or idle client holds no one else up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolkit/net.h"
#include "toolkit/page_table.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/result.h"

namespace tk {

class PageServer {
 public:
  using Lookup = std::function<std::optional<Page>(std::string_view path)>;

  // What one client may hold. A request head must be complete within
  // `kHeadDeadline` of its first byte, within `kMaxHead` bytes and
  // `kMaxHeaders` header lines. Request bodies are never read: a request that
  // announces one is answered and its connection closed. At most
  // max_connections() are open at once; past that a newcomer waits in the
  // listen backlog until a place is free or until some connection has made no
  // progress for a moment, whatever it was doing, and is closed for it.
  // Another user's connections (the kernel's socket table says whose, asked
  // only then, or /proc/net where the table cannot be asked) are closed
  // first, at once. Where neither can say, silent connections hold at most half the
  // places while newcomers wait. One connection's pipelined requests are
  // answered a few at a time, in turn with everyone else's.
  static constexpr std::chrono::milliseconds kHeadDeadline{2000};
  static constexpr std::chrono::milliseconds kIdleTimeout{10000};
  static constexpr std::chrono::milliseconds kWriteTimeout{10000};
  static constexpr size_t kMaxHead = 32 * 1024;
  static constexpr size_t kMaxHeaders = 100;
  // As many as listen() takes with the system's default somaxconn. A burst
  // past the backlog gets SYN cookies, whose connections the kernel hands
  // over as soon as they are made, before their request comes.
  static constexpr int kBacklog = 4096;

  // A quarter of the process's descriptor limit, at most 256 and at least 8,
  // so the rest of the program keeps descriptors of its own.
  static size_t max_connections();

  // A socket listening on `address` as the server serves: close-on-exec,
  // non-blocking, IPv6-only for an IPv6 address, handing a connection over
  // only once its request has come, with a backlog of kBacklog. Clients
  // connect from now on; their requests wait in the backlog until served.
  struct Listening {
    velk::Fd fd;
    int error = 0;  // errno of the socket, bind or listen that failed
  };
  static Listening listen_on(const SocketAddress& address);

  // Serves on listening sockets on a thread of its own and returns at once.
  // The error says why it cannot ("no address" when there is no socket). The
  // limits above go by `clock`.
  static velk::Result<std::unique_ptr<PageServer>> serve(std::vector<velk::Fd> sockets, Lookup lookup,
                                                         std::shared_ptr<velk::Clock> clock = velk::real_clock());

  // Listens on every address `host` resolves to that can be bound, now, and
  // serves on them. When it cannot serve, it says "Unable to spawn server:
  // {error}" on standard error and the server answers no one.
  static std::unique_ptr<PageServer> start(std::string host, uint16_t port, Lookup lookup);
  ~PageServer();
  void stop();

  // The path of a request target: the query and fragment dropped; a target
  // that is not a path or an absolute URI is used unchanged.
  static std::string target_path(std::string_view target);

  // Whether an Accept-Encoding value lets the answer be Brotli: "br" or "*"
  // with a q-value above 0 ("br" named itself takes precedence over "*").
  static bool accepts_brotli(std::string_view accept_encoding);

  struct Loop;

 private:
  PageServer() = default;

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace tk
