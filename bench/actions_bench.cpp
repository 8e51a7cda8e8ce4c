// The Mac actions' searches and load snapshot, each beside the plain program
// doing the same walk:
//   mac_find_files and mac_big_files through velk-mdfind over a synthetic home
//   of 200,000 files (goal: inside their 4 s and 8 s limits), beside `find`;
//   mac_load beside `ps -axo pcpu=,rss=,comm=` alone (goal: at most 1.2×).
// Run it pinned to two cores: taskset -c 0,1 ./build/bench/bench_actions [files]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/disk.h"
#include "actions/health.h"
#include "platform/run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// `files` files in folders of 1,000; every 1,000th is named "report-N.txt",
// and three sparse files of more than 200 MiB.
fs::path make_home(size_t files) {
  char pattern[] = "/tmp/velk-bench-home-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  const fs::path home = fs::canonical(pattern);
  for (size_t i = 0; i < files; ++i) {
    const fs::path dir = home / "Documents" / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    const std::string name = i % 1000 == 7 ? "report-" + std::to_string(i) + ".txt" : "f" + std::to_string(i) + ".dat";
    std::ofstream(dir / name) << "x";
  }
  for (int i = 0; i < 3; ++i) {
    const fs::path big = home / "Downloads" / ("big" + std::to_string(i) + ".dmg");
    fs::create_directories(big.parent_path());
    std::ofstream(big).close();
    fs::resize_file(big, 300'000'000 + static_cast<uintmax_t>(i));
  }
  return home;
}

void ratio_line(const char* what, double ours, const char* peer, double theirs) {
  std::printf("%-16s %9.1f ms   %-34s %9.1f ms   ratio %.2f\n", what, ours, peer, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 200'000;
  std::printf("making a home of %zu files...\n", files);
  const fs::path home = make_home(files);
  ::setenv("HOME", home.c_str(), 1);

  size_t found = 0, big = 0;
  const double find_ms = median_ms(3, [&] {
    auto r = actions::mac_find_files("report", 20);
    found = r ? r.value().size() : 0;
  });
  const double find_peer = median_ms(3, [&] {
    (void)actions::run("/usr/bin/find", {home.string(), "-iname", "*report*"}, 60s);
  });
  const double big_ms = median_ms(3, [&] {
    auto r = disk::big_files(10);
    big = r ? r.value().size() : 0;
  });
  const double big_peer = median_ms(3, [&] {
    (void)actions::run("/usr/bin/find", {home.string(), "-type", "f", "-size", "+200M"}, 60s);
  });
  ratio_line("mac_find_files", find_ms, "find -iname '*report*'", find_peer);
  std::printf("  %zu found; limit 4000 ms: %s\n", found, find_ms <= 4000 ? "inside" : "OVER");
  ratio_line("mac_big_files", big_ms, "find -type f -size +200M", big_peer);
  std::printf("  %zu found; limit 8000 ms: %s\n", big, big_ms <= 8000 ? "inside" : "OVER");

  // Taken in turns, so that the machine's other work weighs on both alike.
  std::vector<double> load_times, ps_times;
  for (int i = 0; i < 41; ++i) {
    load_times.push_back(median_ms(1, [] { (void)health::load(); }));
    ps_times.push_back(median_ms(1, [] { (void)actions::run("/bin/ps", {"-axo", "pcpu=,rss=,comm="}, 5s); }));
  }
  std::sort(load_times.begin(), load_times.end());
  std::sort(ps_times.begin(), ps_times.end());
  const double load_ms = load_times[load_times.size() / 2], ps_ms = ps_times[ps_times.size() / 2];
  ratio_line("mac_load", load_ms, "ps -axo pcpu=,rss=,comm=", ps_ms);
  std::printf("  goal: at most 1.2x ps: %s\n", load_ms <= 1.2 * ps_ms ? "met" : "NOT MET");

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
