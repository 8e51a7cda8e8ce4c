#include "toolkit/page_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include <httplib.h>

#include "toolkit/net.h"
#include "util/log.h"

namespace tk {

std::string PageServer::target_path(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::string(target);
  if (rest.front() != '/') {
    // absolute form: scheme "://" authority path
    const size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(target);
    rest.remove_prefix(scheme_end + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest.remove_prefix(slash);
  }
  const size_t end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

std::unique_ptr<PageServer> PageServer::start(std::string host, uint16_t port, Lookup lookup) {
  std::unique_ptr<PageServer> server(new PageServer);
  server->lookup_ = std::move(lookup);
  PageServer* self = server.get();
  server->main_ = std::thread([self, host = std::move(host), port] {
    pthread_setname_np(pthread_self(), "velk-pages");
    self->serve(host, port);
  });
  return server;
}

void PageServer::serve(std::string host, uint16_t port) {
  auto addrs = resolve(host, port);
  if (!addrs.ok()) {
    velk::log_line(fmt::format("Unable to spawn server: {}", addrs.error()));
    return;
  }
  std::string last_error = "no address";
  for (const auto& addr : addrs.value()) {
    auto svr = std::make_shared<httplib::Server>();
    svr->set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    svr->new_task_queue = [] { return new httplib::ThreadPool(1); };
    svr->set_keep_alive_max_count(1);
    svr->set_read_timeout(5, 0);
    svr->set_write_timeout(5, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(serve_mu_);
      auto page = lookup_(target_path(req.target));
      if (!page) {
        res.status = 404;
        return;
      }
      res.status = 200;
      if (page->policy) res.set_header("Content-Security-Policy", *page->policy);
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::move(page->body), page->mime.c_str());
    };
    svr->Get(".*", handler);
    svr->Post(".*", handler);
    svr->Put(".*", handler);
    svr->Patch(".*", handler);
    svr->Delete(".*", handler);
    svr->Options(".*", handler);
    if (!svr->bind_to_port(addr.host, port)) {
      last_error = "could not bind " + addr.display;
      continue;
    }
    std::lock_guard lock(servers_mu_);
    if (stopped_) return;
    servers_.push_back(svr);
    threads_.emplace_back([svr] {
      pthread_setname_np(pthread_self(), "velk-pages");
      svr->listen_after_bind();
    });
  }
  std::lock_guard lock(servers_mu_);
  if (servers_.empty()) velk::log_line(fmt::format("Unable to spawn server: {}", last_error));
}

void PageServer::stop() {
  if (main_.joinable()) main_.join();
  std::lock_guard lock(servers_mu_);
  stopped_ = true;
  for (auto& s : servers_) {
    // A server stopped before its loop started would listen on forever.
    for (int i = 0; i < 400 && !s->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  servers_.clear();
}

PageServer::~PageServer() { stop(); }

}  // namespace tk
