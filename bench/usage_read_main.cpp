// The reading of bench_usage alone, in a program that links nothing else:
// bench_usage times this process beside ccusage's, so that neither pays for
// loading libraries the reading does not use.
//   bench_usage_read --read HOME FROM TO THREADS [BUFFER-BYTES]
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/usage.h"

int main(int argc, char** argv) {
  if ((argc != 6 && argc != 7) || std::string(argv[1]) != "--read") {
    std::cerr << "usage: bench_usage_read --read HOME FROM TO THREADS [BUFFER-BYTES]\n";
    return 2;
  }
  const size_t buffer = argc == 7 ? std::stoul(argv[6]) : usage::kReadBuffer;
  auto got = usage::usage(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), static_cast<unsigned>(std::stoul(argv[5])),
                          buffer);
  std::cout << nlohmann::ordered_json(got).dump() << "\n";
  return 0;
}
