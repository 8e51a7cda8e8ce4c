// Token usage from the agents' logs: peak memory of reading a log made of
// one long line, by kind and size of line, beside another build's reading
// of the same file (bench_usage --read), to compare before and after.
//   bench_usage_lines [--sizes-mb 20,255] [--other PATH-TO-bench_usage] [--dir FOLDER]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/usage.h"
#include "util/tree.h"

namespace fs = std::filesystem;

namespace {

// Milliseconds since the epoch, midnight UTC. The lines below are stamped 10:00 UTC on that day,
// 36000000 ms later, so they fall inside the 86400000 ms window; a change of day here has to be
// made in their timestamps too.
constexpr int64_t kFrom = 1740787200000;  // 2025-03-01
constexpr int64_t kTo = kFrom + 86400000;

// The line of each kind, about `size` bytes, its bulk in `pad`.
struct Kind {
  const char* name;
  // The log file's path relative to the temporary home, file name included: main creates the
  // parent folders and writes the line there.
  const char* folder;
  // Gives the whole line without its newline. `size` counts the bulk alone, so the line is longer
  // by the fixed JSON around it.
  std::string (*make)(uint64_t size);
};

// An 'x' needs no escape in JSON, so the bulk takes exactly `size` bytes inside a string.
std::string pad(uint64_t size) { return std::string(static_cast<size_t>(size), 'x'); }

const Kind kKinds[] = {
    {"Claude Code usage with an escaped name", ".claude/projects/p/s.jsonl",
     [](uint64_t size) {
       return R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r1","message":{"usage":{"input_tokens":5,"output\u005ftokens":7,"note":")" +
              pad(size) + R"("}}})";
     }},
    {"Claude Code text before usage", ".claude/projects/p/s.jsonl",
     [](uint64_t size) {
       // The usage, the timestamp and the request id all follow the bulk, so a reader going
       // forward meets none of them until it has passed the whole text.
       return R"({"type":"assistant","message":{"content":")" + pad(size) +
              R"(","usage":{"input_tokens":5,"output_tokens":7}},"timestamp":"2025-03-01T10:00:00Z","requestId":"r1"})";
     }},
    {"Codex total that is not flat counts", ".codex/sessions/2025/03/01/r.jsonl",
     [](uint64_t size) {
       // The array in `note` is what keeps total_token_usage from being an object of plain
       // numbers. The last usage comes after the bulk, and its counts agree: 5 + 7 = 12.
       return R"({"timestamp":"2025-03-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"note":[")" +
              pad(size) + R"("]},"last_token_usage":{"input_tokens":5,"output_tokens":7,"total_tokens":12}}}})";
     }},
    {"Claude Code usage nested as deep as long", ".claude/projects/p/s.jsonl",
     [](uint64_t size) {
       // Half the bytes open arrays and half close them: 20 MiB gives 10485760 levels, so anything
       // a reader keeps for each level shows in its peak.
       return R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r1","usage":)" +
              std::string(static_cast<size_t>(size / 2), '[') + std::string(static_cast<size_t>(size / 2), ']') + "}";
     }},
};

struct Peak {
  // Stays -1 unless the program ran and exited with 0; main prints that as "-" and, for this
  // build, counts it as a missed goal.
  long kib = -1;
  std::string out;
};

// Runs argv[0] with its standard output in a pipe and returns that output, without trailing
// newlines, and its peak memory. The peak comes from wait4 on this very child, since
// RUSAGE_CHILDREN would give the largest of all children so far. argv[0] must be a path, because
// execv does not search PATH.
Peak run(const std::vector<std::string>& argv) {
  Peak p;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return p;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    std::vector<char*> args;
    // execv wants pointers to non-const char but does not change the text. The pointers stay valid
    // because argv outlives the call, and the list has to end with a null pointer.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  // The pipe is emptied before the wait: a child with more output than the pipe holds would block
  // in write and never exit. The loop ends only because the parent closed its own write end first.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) p.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // Linux gives ru_maxrss in KiB. A death by signal, or the 127 of a failed exec, leaves the peak
  // at -1.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) p.kib = ru.ru_maxrss;
  while (!p.out.empty() && p.out.back() == '\n') p.out.pop_back();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode in which this program starts itself as the measured child. It is tested before the
  // options, which do not know --read.
  if (argc == 3 && std::string(argv[1]) == "--read") {
    // ordered_json keeps the keys in the order they were added, so the answers of two builds can
    // be compared as text.
    std::cout << nlohmann::ordered_json(usage::usage(argv[2], kFrom, kTo, 1)).dump() << "\n";
    return 0;
  }
  std::vector<uint64_t> sizes = {20, 255};  // 256 MiB would cut the line at the file limit
  std::string other, root = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the option's value and moves `i` past it; a missing value reads as empty.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--sizes-mb") {
      sizes.clear();
      std::stringstream list(next());
      for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoull(s));
    } else if (a == "--other") {
      other = next();
    } else if (a == "--dir") {
      root = next();
    } else {
      std::cout << "usage: bench_usage_lines [--sizes-mb 20,255] [--other PATH-TO-bench_usage] [--dir FOLDER]\n";
      return a == "--help" ? 0 : 2;
    }
  }
  // The binary's real path, for run to execute: argv[0] may be a bare name that the shell found
  // through PATH.
  const std::string self = fs::canonical("/proc/self/exe").string();
  fmt::print("peak memory (MiB) of reading a log of one line; goal: under 64 MiB whatever the line's size\n");
  fmt::print("{:<42} {:>8} {:>10} {:>10}  {}\n", "line", "MB", "this", other.empty() ? "" : "other", "answer");
  bool met = true;
  for (const auto& kind : kKinds) {
    for (uint64_t mb : sizes) {
      // mkdtemp writes the unique name over the six X's in place. Each kind and size gets a fresh
      // home, so a reader finds one log and nothing from the round before.
      std::string home = root + "/velk-usage-lines-XXXXXX";
      if (!::mkdtemp(home.data())) return 1;
      const fs::path path = fs::path(home) / kind.folder;
      fs::create_directories(path.parent_path());
      // Written by a child, so that the line held in memory here does not
      // count in the readers' peaks, which they take over from this process.
      if (const pid_t writer = ::fork(); writer == 0) {
        std::ofstream out(path, std::ios::binary);
        // Sizes are in MiB: 20 << 20 is 20971520 bytes.
        out << kind.make(mb << 20) << "\n";
        ::_exit(out ? 0 : 1);
      } else if (int status = 0; writer < 0 || ::waitpid(writer, &status, 0) != writer || status != 0) {
        return 1;
      }
      const Peak mine = run({self, "--read", home});
      // The other build reads through its own --read, from and to as here.
      const Peak theirs =
          other.empty() ? Peak{} : run({other, "--read", home, std::to_string(kFrom), std::to_string(kTo), "1"});
      auto mib = [](const Peak& p) {
        return p.kib < 0 ? std::string("-") : fmt::format("{:.1f}", static_cast<double>(p.kib) / 1024.0);
      };
      fmt::print("{:<42} {:>8} {:>10} {:>10}  {}{}\n", kind.name, mb, mib(mine), other.empty() ? "" : mib(theirs),
                 mine.out, !other.empty() && theirs.out != mine.out ? "  (other: " + theirs.out + ")" : "");
      // Only this build's peak decides the goal, and the bound is strict: 65535 KiB passes, 65536
      // KiB, exactly 64 MiB, does not.
      if (mine.kib < 0 || mine.kib >= 64 * 1024) met = false;
      (void)velk::remove_tree(home);
    }
  }
  fmt::print("goal (under 64 MiB for every line): {}\n", met ? "met" : "NOT met");
  // A missed goal still exits with 0; 1 means that a home or a log could not be made.
  return 0;
}
