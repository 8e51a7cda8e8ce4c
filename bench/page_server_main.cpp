// The local page server alone, on a port of the caller's choice, with the
// look-up start-up gives it. `bench/side-by-side` measures it against nginx.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "toolkit/page_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const tk::PageTable* pages = &manifest::page_table();
  const std::string policy(manifest::kContentSecurityPolicy);
  auto server = tk::PageServer::start("localhost", static_cast<uint16_t>(port), [pages, policy](std::string_view path) {
    return tk::lookup_page(*pages, path, policy);
  });
  int sig = 0;
  sigwait(&stop, &sig);
  server->stop();
  return 0;
}
