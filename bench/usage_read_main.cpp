// The reading of bench_usage alone, in a program that links nothing else:
// bench_usage times this process beside ccusage's, so that neither pays for
// loading libraries the reading does not use.
//   bench_usage_read --read HOME FROM TO THREADS [BUFFER-BYTES]
//   bench_usage_read --copy HOME THREADS
// --copy reads every log under HOME as the reading does, on as many threads
// and into buffers of the same size, and parses nothing: the kernel's copy
// from the page cache alone. It prints the bytes read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/usage.h"

namespace {

int copy_mode(const std::string& home, unsigned threads) {
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  for (auto& e : std::filesystem::recursive_directory_iterator(home))
    if (e.is_regular_file() && e.path().extension() == ".jsonl")
      paths.push_back(e.path().string()), sizes.push_back(e.file_size());
  std::vector<std::vector<char>> buffers(threads, std::vector<char>(usage::kReadBuffer));
  std::atomic<uint64_t> total{0};
  usage::each_file(sizes, threads, [&](size_t i, unsigned worker) {
    std::vector<char>& buffer = buffers[worker];
    const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t bytes = 0;
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
      bytes += static_cast<uint64_t>(got);
    if (fd >= 0) ::close(fd);
    total += bytes;
  });
  std::cout << total << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--copy")
    return copy_mode(argv[2], std::max(1u, static_cast<unsigned>(std::stoul(argv[3]))));
  if ((argc != 6 && argc != 7) || std::string(argv[1]) != "--read") {
    std::cerr << "usage: bench_usage_read --read HOME FROM TO THREADS [BUFFER-BYTES]\n"
                 "       bench_usage_read --copy HOME THREADS\n";
    return 2;
  }
  const size_t buffer = argc == 7 ? std::stoul(argv[6]) : usage::kReadBuffer;
  auto got = usage::usage(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), static_cast<unsigned>(std::stoul(argv[5])),
                          buffer);
  std::cout << nlohmann::ordered_json(got).dump() << "\n";
  return 0;
}
