#pragma once
// Token usage summed from Claude Code's and Codex's session logs over a span
// of time. Only reads; nothing is kept from one call to the next.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace usage {

namespace scan {
class Window;
}

// What one agent used in the span. Sums saturate at the largest 64-bit value
// instead of wrapping.
struct AgentUsage {
  std::string agent;
  uint64_t sessions = 0;
  uint64_t calls = 0;
  uint64_t tokens = 0;
  uint64_t cached = 0;
  uint64_t output = 0;
  bool operator==(const AgentUsage&) const = default;
};

// {"agent", "sessions", "calls", "tokens", "cached", "output"}, in this order.
void to_json(nlohmann::ordered_json& j, const AgentUsage& u);

// A file is opened only when modified at or after this instant.
struct Threshold {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
// max(from, 0) milliseconds after 1970.
Threshold threshold_of(int64_t from);

// One Claude Code call; the key is a part of the line it came from.
struct ClaudeCall {
  std::string_view key;
  uint64_t tokens = 0, cached = 0, output = 0;
};

// One Codex call. `repeat_key` is set when the event has a readable running
// total: equal keys mean equal total and last usage, so one call written twice.
struct CodexCall {
  uint64_t tokens = 0, cached = 0, output = 0;
  std::optional<std::string> repeat_key;
};

inline constexpr uint64_t kFileCap = 268'435'456;  // bytes read of one file
inline constexpr size_t kFilesPerAgent = 400;
inline constexpr size_t kReadBuffer = 512 * 1024;

// The lines of a file, one at a time: at most its first kFileCap bytes; a
// line ends at "\n", which goes with a "\r" right before it; a last line
// without one counts. Reading stops for good at the first line that is not
// UTF-8, or at a read error. Files that are not regular (a FIFO, a folder)
// have no lines, so that a reader never blocks.
//
// Given needles, only lines that hold the first of them are handed over. Memory
// stays at about twice `buffer` bytes whatever the file's size: a line
// longer than that is scanned in pieces and handed to `each_long` as a
// window onto the file only when it contains every one of `needles`, since
// no other could count. A read that fails in the window ends the file.
void lines(const std::string& path, const std::vector<std::string_view>& needles,
           const std::function<void(std::string_view)>& each, const std::function<void(const scan::Window&)>& each_long,
           size_t buffer = kReadBuffer);
// The same with every line handed over whole, a long one copied out of its
// window: for looking at lines, not for reading logs of any size.
void lines(const std::string& path, const std::vector<std::string_view>& needles,
           const std::function<void(std::string_view)>& each, size_t buffer = kReadBuffer);

std::optional<ClaudeCall> claude_line(std::string_view line, int64_t from, int64_t to);
std::optional<CodexCall> codex_line(std::string_view line, int64_t from, int64_t to);

// The text after the first `"key":"`, up to the next double quote, escapes
// not interpreted; nothing without such a place or closing quote.
std::optional<std::string_view> field(std::string_view line, std::string_view key);

// The member `key` when it is a JSON number written as a non-negative
// integer within 64 bits; 0 otherwise.
uint64_t number(const nlohmann::json& value, std::string_view key);

// "YYYY-MM-DDThh:mm:ss[.fff...]Z" as milliseconds since 1970 on the
// proleptic Gregorian calendar; nothing when it cannot be read or would not
// fit in 64 bits.
std::optional<int64_t> iso_ms(std::string_view text);

// Sub-folders (links to folders included), and entries named "*.jsonl", in
// the order in which the file system lists them.
std::vector<std::string> jsonl_folders(const std::string& folder);
std::vector<std::string> jsonl_in(const std::string& folder);
bool modified_since(const std::string& path, Threshold threshold);

// Runs work(i, worker) once for each i in [0, sizes.size()), on the calling
// thread and up to threads - 1 more, the largest sizes first (in order on
// one thread). `worker` names the thread the call runs on: 0 is the calling
// thread, and each is below `threads` and runs one call at a time, so that
// what a worker keeps from one file to the next needs no lock. No call
// waits for another to end. The first exception thrown is thrown again once
// every call has ended or been given up.
void each_file(const std::vector<uint64_t>& sizes, unsigned threads, const std::function<void(size_t, unsigned)>& work);

// The two halves. Files are read by up to `threads` threads in any order;
// their results are merged as if in listing order, so the answer does not
// depend on the count, nor on the size of the buffer each file is read
// through.
AgentUsage claude(const std::string& home, Threshold threshold, int64_t from, int64_t to, unsigned threads = 1,
                  size_t buffer = kReadBuffer);
AgentUsage codex(const std::string& home, Threshold threshold, int64_t from, int64_t to, unsigned threads = 1,
                 size_t buffer = kReadBuffer);

// Claude Code's record then Codex's, each left out when it has no calls.
std::vector<AgentUsage> usage(const std::string& home, int64_t from, int64_t to, unsigned threads = 1,
                              size_t buffer = kReadBuffer);

// The command: the home folder from HOME, then usage().
velk::Result<std::vector<AgentUsage>> mac_agents_usage(int64_t from, int64_t to);

}  // namespace usage
