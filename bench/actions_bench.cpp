// The Mac actions' searches and load snapshot, each beside the plain program
// doing the same walk:
//   mac_find_files and mac_big_files through velk-mdfind over a synthetic home
//   of 200,000 files (goal: inside their 4 s and 8 s limits), beside `find`;
//   mac_load beside `ps -axo pcpu=,rss=,comm=` alone (goal: at most 1.2×).
// The file search's goal: at most 1.5× `find -iname`. With --vs-mdfind, the
// searches also run through another build's velk-mdfind, taken in turns with
// ours and find's.
// Run it pinned to two cores:
//   taskset -c 0,1 ./build/bench/bench_actions [files] [--vs-mdfind OTHER-VELK-MDFIND]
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
#include "common/program_paths.h"
#include "common/programs.h"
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

// Each of `works` run `runs` times in turns, so that the machine's other
// work weighs on all alike; the median and range of each.
struct Figure {
  double median = 0, low = 0, high = 0;
};
std::vector<Figure> in_turns(int runs, const std::vector<std::function<void()>>& works) {
  std::vector<std::vector<double>> times(works.size());
  for (int i = 0; i < runs; ++i)
    for (size_t w = 0; w < works.size(); ++w) times[w].push_back(median_ms(1, works[w]));
  std::vector<Figure> out;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    out.push_back({t[t.size() / 2], t.front(), t.back()});
  }
  return out;
}

void mdfind_at(const std::string& path) {
  auto& o = actions::programs::path_overrides();
  std::lock_guard lock(o.mu);
  if (path.empty())
    o.paths.erase("mdfind");
  else
    o.paths["mdfind"] = path;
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
  size_t files = 200'000;
  std::string other;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--vs-mdfind" && i + 1 < argc)
      other = argv[++i];
    else
      files = std::stoul(argv[i]);
  }
  std::printf("making a home of %zu files...\n", files);
  const fs::path home = make_home(files);
  ::setenv("HOME", home.c_str(), 1);

  size_t found = 0, big = 0, found_other = 0, big_other = 0;
  std::vector<std::function<void()>> searches = {
      [&] {
        auto r = actions::mac_find_files("report", 20);
        found = r ? r.value().size() : 0;
      },
      [&] {
        (void)actions::run("/usr/bin/find", {home.string(), "-iname", "*report*"}, 60s);
      },
      [&] {
        auto r = disk::big_files(10);
        big = r ? r.value().size() : 0;
      },
      [&] {
        (void)actions::run("/usr/bin/find", {home.string(), "-type", "f", "-size", "+200M"}, 60s);
      },
  };
  if (!other.empty()) {
    searches.push_back([&] {
      mdfind_at(other);
      auto r = actions::mac_find_files("report", 20);
      found_other = r ? r.value().size() : 0;
      mdfind_at("");
    });
    searches.push_back([&] {
      mdfind_at(other);
      auto r = disk::big_files(10);
      big_other = r ? r.value().size() : 0;
      mdfind_at("");
    });
  }
  const auto f = in_turns(7, searches);
  auto range = [](const Figure& ours, const Figure& peer) {
    std::printf("  range %.1f-%.1f ms beside %.1f-%.1f ms\n", ours.low, ours.high, peer.low, peer.high);
  };
  ratio_line("mac_find_files", f[0].median, "find -iname '*report*'", f[1].median);
  range(f[0], f[1]);
  std::printf("  %zu found; limit 4000 ms: %s; goal at most 1.5x find: %s\n", found,
              f[0].median <= 4000 ? "inside" : "OVER", f[0].median <= 1.5 * f[1].median ? "met" : "NOT MET");
  ratio_line("mac_big_files", f[2].median, "find -type f -size +200M", f[3].median);
  range(f[2], f[3]);
  std::printf("  %zu found; limit 8000 ms: %s\n", big, f[2].median <= 8000 ? "inside" : "OVER");
  if (!other.empty()) {
    std::printf("through %s:\n", other.c_str());
    ratio_line("mac_find_files", f[4].median, "find -iname '*report*'", f[1].median);
    range(f[4], f[1]);
    std::printf("  %zu found%s\n", found_other, found_other == found ? ", as many as ours" : ", NOT as many as ours");
    ratio_line("mac_big_files", f[5].median, "find -type f -size +200M", f[3].median);
    range(f[5], f[3]);
    std::printf("  %zu found%s\n", big_other, big_other == big ? ", as many as ours" : ", NOT as many as ours");
  }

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
