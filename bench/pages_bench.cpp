// Page look-up (each entry decompressed on first use only), and the local page server's request rate.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "shell/startup.h"
#include "toolkit/page_server.h"

namespace {

// Scans the whole table by uncompressed size, so the benchmark follows whichever script is largest
// in this build. The table must hold at least one .js entry.
const tk::PageEntry& largest_script() {
  const auto& table = manifest::page_table();
  const tk::PageEntry* best = nullptr;
  for (size_t i = 0; i < table.count; ++i) {
    const auto& e = table.entries[i];
    // The strict comparison keeps the earlier of two equal sizes: of 10, 40 and 40 bytes, the
    // second entry wins.
    if (e.path.ends_with(".js") && (!best || e.raw_size > best->raw_size)) best = &e;
  }
  return *best;
}

void BM_LookupIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto page = tk::lookup_page(manifest::page_table(), "/index.html", manifest::kContentSecurityPolicy);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LookupIndex);

void BM_LookupLargestScript(benchmark::State& state) {
  // Found before the timed loop, so the scan of the table is not measured.
  const auto& script = largest_script();
  state.SetLabel(std::string(script.path) + ", " + std::to_string(script.raw_size) + " bytes");
  for (auto _ : state) {
    auto page = tk::lookup_page(manifest::page_table(), script.path, manifest::kContentSecurityPolicy);
    benchmark::DoNotOptimize(page);
  }
  // Counts uncompressed bytes: 100 look-ups of a 2,000-byte script are reported as 200,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.raw_size));
}
BENCHMARK(BM_LookupLargestScript);

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind lets the kernel pick an unused one, which
  // getsockname then reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request after another from one client, as a page load does them.
void BM_PageServerRequests(benchmark::State& state) {
  const uint16_t port = free_port();
  auto server = tk::PageServer::start("localhost", port, [](std::string_view path) {
    return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
  });
  // Holds the timed loop back until the server can be reached, so its start is not part of the
  // rate.
  if (!shell::wait_for_auth_server("localhost", port, std::chrono::seconds(5)).ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  httplib::Client client("127.0.0.1", port);
  for (auto _ : state) {
    auto res = client.Get("/");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
  // kIsRate divides the count by the elapsed time: 5,000 requests in 2 s give 2,500.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The client's thread spends much of a request waiting on its socket, which processor time would
// leave out, so the wall clock is used.
BENCHMARK(BM_PageServerRequests)->UseRealTime();

}  // namespace
