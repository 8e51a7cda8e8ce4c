#pragma once
// The local page server: plain HTTP on every address a host name resolves
// to, answering one request at a time from the page look-up.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolkit/page_table.h"

namespace httplib {
class Server;
}

namespace tk {

class PageServer {
 public:
  using Lookup = std::function<std::optional<Page>(std::string_view path)>;

  // Starts serving on a thread of its own and returns at once. When no address
  // can be bound, the thread ends with "Unable to spawn server: {error}" on
  // standard error.
  static std::unique_ptr<PageServer> start(std::string host, uint16_t port, Lookup lookup);
  ~PageServer();
  void stop();

  // The path of a request target: the query and fragment dropped; a target
  // that is not a path or an absolute URI is used unchanged.
  static std::string target_path(std::string_view target);

 private:
  PageServer() = default;
  void serve(std::string host, uint16_t port);

  Lookup lookup_;
  std::mutex serve_mu_;  // one request at a time across all addresses
  std::mutex servers_mu_;
  std::vector<std::shared_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::thread main_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tk
