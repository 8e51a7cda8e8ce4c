// The machine's facts from Linux: sysconf, /proc/meminfo, /proc/stat, the
// memory pressure stall information and /sys/class/thermal.
#include "platform/system_facts.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace platform {

namespace {

// The number after `key` on the first line that begins with it.
std::optional<uint64_t> field(const char* file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ':')) rest.remove_prefix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

int thermal_state() {
  // The hottest zone, in millidegrees Celsius.
  long hottest = 0;
  std::error_code ec;
  for (const auto& zone : std::filesystem::directory_iterator("/sys/class/thermal", ec)) {
    if (!zone.path().filename().string().starts_with("thermal_zone")) continue;
    std::ifstream in(zone.path() / "temp");
    long t = 0;
    if (in >> t) hottest = std::max(hottest, t);
  }
  if (hottest >= 95000) return 3;
  if (hottest >= 85000) return 2;
  if (hottest >= 75000) return 1;
  return 0;
}

uint32_t active_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

std::optional<int32_t> memory_pressure_level() {
  // "some avg10=X.XX ...": the share of the last ten seconds in which some
  // task waited for memory.
  std::ifstream in("/proc/pressure/memory");
  std::string word;
  if (!(in >> word) || word != "some" || !(in >> word) || !word.starts_with("avg10=")) return std::nullopt;
  double share = 0;
  const auto text = std::string_view(word).substr(6);
  if (std::from_chars(text.data(), text.data() + text.size(), share).ec != std::errc()) return std::nullopt;
  if (share >= 40) return 4;
  if (share >= 10) return 2;
  return 1;
}

std::optional<uint64_t> swap_used_bytes() {
  const auto total = field("/proc/meminfo", "SwapTotal"), free = field("/proc/meminfo", "SwapFree");
  if (!total || !free) return std::nullopt;
  return (*total > *free ? *total - *free : 0) * 1024;
}

std::optional<int64_t> boot_time_seconds() {
  const auto btime = field("/proc/stat", "btime");
  if (!btime) return std::nullopt;
  return static_cast<int64_t>(*btime);
}

}  // namespace platform
