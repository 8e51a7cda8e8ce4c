// Token usage from the agents' logs: time and peak memory of a reading of
// synthetic logs (about 1 GB by default, three-quarters Claude Code and one
// quarter Codex, over 60 days, at most 400 files per agent), for all days,
// the last 7 days and the last day, beside ccusage on the same files.
//
// Three profiles:
//   quirks  streamed responses (lines sharing a request id, the early ones
//           with a placeholder output count), resumed sessions that copy
//           their history, subagent transcripts, Codex token counts written
//           again unchanged, and forked Codex sessions that replay their
//           parent under new timestamps;
//   plain   one line per Claude Code request, files only at the depths read
//           without subagents, each file's modification time its last
//           line's time: both programs must give the same token totals.
//   large   the plain profile's lines in 400 Claude Code and 400 Codex files
//           of about 0.6 and 0.8 MB (560 MB by default: seven sixteenths
//           Claude Code), every one of them read in full by the first span.
//
// Every program is run in turns with the others, `--repeat` times; the
// medians are printed with our reading's gain from its threads. With
// --vs-read, another build's reader is taken in the same turns. For the
// first span, the same files are also read without parsing them (read()
// into a buffer of the reader's size, on 1 and N threads): the kernel's copy
// from the page cache that every reading pays, and how far it scales.
//
// bench/usage_bench.sh installs ccusage and runs this; see --help.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/usage.h"
#include "util/tree.h"

namespace fs = std::filesystem;

namespace {

// One day in milliseconds, the unit of every time in these logs: 24 * 3600 * 1000.
constexpr int64_t kDay = 86'400'000;

// --- Random text -------------------------------------------------------------

struct Rng {
  // The whole state. With a fixed seed the sequence repeats, so a profile's logs keep their shape
  // from run to run.
  uint64_t s;
  // A SplitMix64 step: the state advances by a fixed odd number and the shifts and multiplications
  // mix a copy of it, so small seeds such as 1, 2 and 3 still give unrelated sequences.
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A bound of 0 gives 0 instead of a division by zero, and draws nothing from the sequence.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. `lo` must not exceed
  // `hi`, or the unsigned difference wraps round.
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  // The top 53 bits divided by 2^53 give a double from 0 up to but not including 1, so chance(0)
  // never holds and chance(1) always does.
  bool chance(double p) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < p; }
};

// JSON string content: words, escapes, some non-ASCII text and, now and
// then, a usage value quoted inside a tool's output.
class TextPool {
 public:
  // Builds about 4 MiB of text once and notes where each word starts. The logs then take slices of
  // it, which is far cheaper than drawing words for hundreds of megabytes.
  explicit TextPool(Rng& rng) {
    // Mostly code and English; now and then text that is not ASCII, an
    // escape, or a usage value quoted inside a tool's output.
    static const char* words[] = {"the",         "function",     "return",
                                  "const",       "value",        "error",
                                  "file",        "test",         "src/main.rs",
                                  "std::string", "=>",           "{",
                                  "}",           "if",           "else",
                                  "npm",         "cargo",        "build",
                                  "import",      "from",         "export",
                                  "class",       "self",         "None",
                                  "let",         "mut",          "fn",
                                  "async",       "await",        "def",
                                  "int",         "for",          "in",
                                  "of",          "while",        "match",
                                  "Ok(())",      "Err(e)",       "a",
                                  "is",          "to",           "and",
                                  "we",          "this",         "that",
                                  "update",      "fix",          "add",
                                  "remove",      "config.json",  "package.json",
                                  "README.md",   "lib/utils.ts", "0",
                                  "1",           "42",           "0x1f",
                                  "true",        "false",        "null",
                                  "[]",          "()",           "+=",
                                  "==",          "!=",           "console.log",
                                  "println!",    "printf",       "assert",
                                  "expect",      "Result",       "Option",
                                  "Vec",         "HashMap",      "string",
                                  "number",      "boolean",      "undefined",
                                  "undefined,",  "line",         "column",
                                  "warning:",    "passed",       "failed",
                                  "ms"};
    // These are already escaped for JSON: a backslash and a letter, not the control character.
    // Slices can thus be put between quotes as they are, and the quoted usage value stays text
    // inside a string.
    static const char* rare[] = {"résumé",
                                 "naïve",
                                 "—",
                                 "日本語",
                                 "✓",
                                 "→",
                                 "\\t",
                                 "\\\"quoted\\\"",
                                 "\\\\path",
                                 "\\\"usage\\\":{\\\"input_tokens\\\":12}",
                                 "\\\"type\\\":\\\"assistant\\\""};
    const size_t n = sizeof words / sizeof *words, m = sizeof rare / sizeof *rare;
    while (text_.size() < (4u << 20)) {
      starts_.push_back(text_.size());
      text_ += rng.chance(0.02) ? rare[rng.below(m)] : words[rng.below(n)];
      // The separator is the two characters of a JSON escape; a real line break here would split a
      // log line in two.
      text_ += rng.chance(0.08) ? "\\n" : " ";
    }
    // The end of the text closes the last word, so each word's end is the next entry.
    starts_.push_back(text_.size());
  }
  // About `len` bytes, cut only between words.
  std::string_view slice(Rng& rng, size_t len) {
    // Starting in the first half of the words leaves roughly 2 MiB ahead, far more than the 60,000
    // bytes of the longest slice asked for.
    const size_t i = rng.below(starts_.size() / 2);
    // Finds the first word start at or after the wanted end. With starts 0, 4, 10, 17 and 8 bytes
    // wanted from 0, it picks 10, so the slice is 10 bytes. Stopping at word starts keeps escapes
    // and multi-byte characters whole.
    auto j = std::lower_bound(starts_.begin() + static_cast<long>(i), starts_.end(), starts_[i] + len);
    if (j == starts_.end()) --j;
    // The view points into the pool, which must outlive it; the text does not change after the
    // constructor.
    return std::string_view(text_).substr(starts_[i], *j - starts_[i]);
  }

 private:
  std::string text_;
  std::vector<size_t> starts_;
};

std::string hex(Rng& rng, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = digits[rng.below(16)];
  return s;
}

std::string uuid(Rng& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 12);
}

// Formats in UTC and gives 24 characters for a four-digit year. CodexLogs counts on that width
// when it overwrites a stamp in place, and on the fixed positions when it cuts out the year, month
// and day.
std::string stamp(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
}

// Sets the access and modification times alike. The milliseconds are split for timespec: 1,500
// becomes 1 s and 500,000,000 ns.
void set_mtime(const std::string& path, int64_t ms) {
  timespec times[2] = {{static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L},
                       {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// --- The logs ------------------------------------------------------------------

struct Options {
  // Three parts to one, 1,024 MiB together. The large profile and --size-mb replace these sizes.
  uint64_t claude_bytes = 768ull << 20, codex_bytes = 256ull << 20;
  size_t claude_files = 390, codex_files = 300;
  bool quirks = false;
  // The moment the logs end at, in milliseconds since the epoch. Each file starts at a random
  // point in the 60 days before it.
  int64_t now = 0;
};

struct Written {
  uint64_t bytes = 0;
  size_t files = 0;
  uint64_t lines = 0;
};

class Writer {
 public:
  // Counts the file as soon as it is opened. The totals are held by reference and shared by the
  // writers of one agent, so they must outlive each of them.
  Writer(const std::string& path, Written& w) : out_(path, std::ios::binary), w_(w) { ++w_.files; }
  void line(std::string_view l) {
    out_.write(l.data(), static_cast<std::streamsize>(l.size()));
    out_.put('\n');
    // The file's own count tells session() when its budget is used up; the shared one feeds the
    // summary. Both include the line break.
    bytes_ += l.size() + 1;
    w_.bytes += l.size() + 1;
    ++w_.lines;
  }
  uint64_t bytes() const { return bytes_; }
  // Before the modification time is set: a later flush would change it.
  void close() { out_.close(); }

 private:
  std::ofstream out_;
  Written& w_;
  uint64_t bytes_ = 0;
};

// The first lines of a file, about `bytes` of them.
std::vector<std::string> head_lines(const std::string& path, uint64_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  uint64_t got = 0;
  // The count is checked before each read, so 0 bytes give no lines, and the last line is kept
  // whole even if it goes past the limit. A shorter file is returned entire.
  for (std::string l; got < bytes && std::getline(in, l);) {
    got += l.size() + 1;
    out.push_back(std::move(l));
  }
  return out;
}

// File sizes that add up to `total`, between a tenth and twice the mean.
std::vector<uint64_t> budgets(Rng& rng, size_t files, uint64_t total) {
  // Draws a weight from 0.1 to 1.999 per file and shares out the total in proportion: weights 0.5
  // and 1.5 over 1,000 bytes give 250 and 750. Each share is rounded down, so the sum may fall a
  // few bytes short.
  std::vector<double> w(files);
  double sum = 0;
  for (auto& x : w) sum += (x = 0.1 + static_cast<double>(rng.below(1900)) / 1000.0);
  std::vector<uint64_t> out;
  for (auto x : w) out.push_back(static_cast<uint64_t>(static_cast<double>(total) * x / sum));
  return out;
}

// write() lays out the project folders and decides which file resumes or belongs to which session;
// session() fills one file. Options, generator and pool are held by reference and must outlive the
// object. The totals add up in w_, so write() is meant to be called once.
class ClaudeLogs {
 public:
  ClaudeLogs(const std::string& home, const Options& o, Rng& rng, TextPool& pool)
      : root_(home + "/.claude/projects"), o_(o), rng_(rng), pool_(pool) {}

  Written write() {
    const size_t projects = 24;
    const size_t subagents = o_.quirks ? 90 : 0;
    // Subagent files are taken out of the same file count: 390 become 300 sessions and 90
    // subagents. The subtraction is unsigned, so the quirks profile needs at least 90 files.
    const size_t sessions = o_.claude_files - subagents;
    auto sizes = budgets(rng_, sessions + subagents, o_.claude_bytes);
    std::vector<std::vector<std::string>> made(projects);  // session files by project
    for (size_t i = 0; i < sessions + subagents; ++i) {
      const size_t p = rng_.below(projects);
      const std::string project = fmt::format("{}/-Users-dev-code-project-{}", root_, p);
      fs::create_directories(project);
      const int64_t start = o_.now - static_cast<int64_t>(rng_.below(60 * kDay));
      // The subagents come last in the count, when most projects already have sessions to hang
      // them on. One that lands in a project without any falls through and is written as an
      // ordinary session.
      if (i >= sessions && !made[p].empty()) {
        // A subagent of one of the project's sessions, in <session>/subagents/.
        const std::string parent = made[p][rng_.below(made[p].size())];
        // Drops the six characters of ".jsonl", so that abc.jsonl gets its subagents in
        // abc/subagents.
        const std::string folder = parent.substr(0, parent.size() - 6) + "/subagents";
        fs::create_directories(folder);
        session(folder + "/agent-" + hex(rng_, 8) + ".jsonl", sizes[i], start, true, {});
        continue;
      }
      const std::string path = project + "/" + uuid(rng_) + ".jsonl";
      std::vector<std::string> history;
      // A quarter of the quirky sessions open with the first lines of an earlier one in the same
      // project, up to about a third of their own size. The same request ids then stand in two
      // files, and a reader that does not match them up counts them twice.
      if (o_.quirks && !made[p].empty() && rng_.chance(0.25))
        history = head_lines(made[p][rng_.below(made[p].size())], sizes[i] / 3);
      session(path, sizes[i], start, false, history);
      // Noted only once the file is written and closed, so histories are copied from finished
      // files.
      made[p].push_back(path);
    }
    return w_;
  }

 private:
  // The fields shared by every line of a session, without outer braces, because it is placed in
  // the middle of a larger object. It goes in as a format argument, so its text is not parsed as a
  // format string.
  std::string common(const std::string& sid, bool sidechain) {
    return fmt::format(
        R"("isSidechain":{},"userType":"external","cwd":"/Users/dev/code/project","sessionId":"{}","version":"2.0.14","gitBranch":"main")",
        sidechain ? "true" : "false", sid);
  }

  // Writes the copied history, then exchanges of one response and one tool result until the budget
  // is reached. Each new line names the one before it as its parent. The history counts towards
  // the budget, and the last exchange may go beyond it.
  void session(const std::string& path, uint64_t budget, int64_t t, bool sidechain,
               const std::vector<std::string>& history) {
    Writer out(path, w_);
    for (const auto& l : history) out.line(l);  // a resumed session starts with its history
    const std::string sid = uuid(rng_);
    const std::string base = common(sid, sidechain);
    std::string parent = uuid(rng_);
    while (out.bytes() < budget) {
      t += static_cast<int64_t>(rng_.between(500, 40000));
      // Time moves forward by random steps but stops at `now`: a session begun shortly before it
      // gives its remaining lines that same stamp, and none lies in the future.
      if (t > o_.now) t = o_.now;
      // The model's response, streamed as up to three lines in the quirky logs.
      const std::string msg = "msg_01" + hex(rng_, 22), req = "req_011CU" + hex(rng_, 20);
      // Drawn once per response, so that each streamed part repeats the same input and cache
      // counts under the same request id; only the output count changes between parts.
      const uint64_t input = rng_.between(1, 12), created = rng_.below(6000), read = rng_.between(8000, 160000),
                     output = rng_.between(20, 2500);
      const int parts = o_.quirks ? static_cast<int>(rng_.between(1, 3)) : 1;
      for (int k = 0; k < parts; ++k) {
        // Only the last part carries the real output count and a stop reason. Three parts of a
        // 900-token answer may say 5, 2 and 900: the right sum is 900, while adding up the lines
        // would give 907.
        const bool last = k == parts - 1;
        const bool tool = rng_.chance(0.6);
        // Several arguments draw from the generator in one call, and C++ does not fix the order in
        // which arguments are evaluated. The same seed may therefore give different logs under
        // another compiler.
        std::string content =
            tool
                ? fmt::format(
                      R"([{{"type":"tool_use","id":"toolu_01{}","name":"Bash","input":{{"command":"{}","description":"{}"}}}}])",
                      hex(rng_, 22), pool_.slice(rng_, rng_.between(20, 400)), pool_.slice(rng_, 40))
                : fmt::format(R"([{{"type":"text","text":"{}"}}])", pool_.slice(rng_, rng_.between(50, 1500)));
        const std::string me = uuid(rng_);
        out.line(fmt::format(
            R"({{"parentUuid":"{}",{},"message":{{"id":"{}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":{},"stop_reason":{},"stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"cache_creation":{{"ephemeral_5m_input_tokens":{},"ephemeral_1h_input_tokens":0}},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
            parent, base, msg, content, last ? "\"tool_use\"" : "null", input, created, read, created,
            last ? output : rng_.between(1, 8), req, me, stamp(t)));
        parent = me;
        t += static_cast<int64_t>(rng_.between(50, 3000));
        if (t > o_.now) t = o_.now;
      }
      // The tool's result, in the person's turn: most of the bytes.
      const uint64_t size = rng_.chance(0.1) ? rng_.between(8000, 60000) : rng_.between(200, 6000);
      const auto result = pool_.slice(rng_, size);
      const std::string me = uuid(rng_);
      out.line(fmt::format(
          R"({{"parentUuid":"{}",{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_01{}","type":"tool_result","content":"{}","is_error":false}}]}},"uuid":"{}","timestamp":"{}","toolUseResult":{{"stdout":"{}","stderr":"","interrupted":false,"isImage":false}}}})",
          parent, base, hex(rng_, 22), result, me, stamp(t), pool_.slice(rng_, 300)));
      parent = me;
    }
    out.close();
    // Here `t` still holds the last line's time, which the plain profiles use as it is. The quirks
    // profile adds up to six hours, capped at `now`, so there a file's modification time says only
    // that its last line is no later.
    set_mtime(path, o_.quirks ? std::min(o_.now, t + static_cast<int64_t>(rng_.below(6 * 3600000))) : t);
  }

  std::string root_;
  const Options& o_;
  Rng& rng_;
  TextPool& pool_;
  Written w_;
};

// Arranged like ClaudeLogs, but with one folder per day of the session's start, and with token
// counts that are written both per request and as running totals.
class CodexLogs {
 public:
  CodexLogs(const std::string& home, const Options& o, Rng& rng, TextPool& pool)
      : root_(home + "/.codex/sessions"), o_(o), rng_(rng), pool_(pool) {}

  Written write() {
    const size_t files = o_.codex_files;
    auto sizes = budgets(rng_, files, o_.codex_bytes);
    std::vector<std::string> made;
    for (size_t i = 0; i < files; ++i) {
      int64_t t = o_.now - static_cast<int64_t>(rng_.below(60 * kDay));
      const std::string day = stamp(t);
      // The stamp's fixed layout gives the folders: characters 0 to 3 are the year, 5 and 6 the
      // month, 8 and 9 the day.
      const std::string folder =
          fmt::format("{}/{}/{}/{}", root_, day.substr(0, 4), day.substr(5, 2), day.substr(8, 2));
      fs::create_directories(folder);
      // The stamp up to the seconds, with its colons turned into hyphens, names the file.
      std::string name = day.substr(0, 19);
      std::replace(name.begin(), name.end(), ':', '-');
      const std::string path = fmt::format("{}/rollout-{}-{}.jsonl", folder, name, uuid(rng_));
      std::vector<std::string> parent;
      // About one quirky session in seven is a fork: it begins with the first lines of any earlier
      // file, up to about half its own size.
      if (o_.quirks && !made.empty() && rng_.chance(0.15))
        parent = head_lines(made[rng_.below(made.size())], sizes[i] / 2);
      session(path, sizes[i], t, parent);
      made.push_back(path);
    }
    return w_;
  }

 private:
  // The parent's lines are not const because their stamps are overwritten in place before they are
  // written out.
  void session(const std::string& path, uint64_t budget, int64_t t, std::vector<std::string>& parent) {
    Writer out(path, w_);
    // A fork replays its parent's events under new timestamps, running totals included.
    uint64_t in_total = 0, cached_total = 0, out_total = 0, reasoning_total = 0;
    for (auto& l : parent) {
      const size_t at = l.find("\"timestamp\":\"");
      // The key with its quotes and colon is 13 characters long and the stamp 24, so exactly the
      // old stamp is replaced. Only the first one in the line changes; the second one inside a
      // session_meta payload keeps the parent's time.
      if (at != std::string::npos) l.replace(at + 13, 24, stamp(t));
      out.line(l);
      // Replayed lines lie 1 to 20 ms apart, where real exchanges are at least half a second
      // apart.
      t += static_cast<int64_t>(rng_.between(1, 20));
    }
    const std::string id = uuid(rng_);
    out.line(fmt::format(
        R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}","cwd":"/Users/dev/code/project","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":"{}","git":{{"commit_hash":"{}","branch":"main"}}}}}})",
        stamp(t), id, stamp(t), pool_.slice(rng_, 3000), hex(rng_, 40)));
    out.line(fmt::format(
        R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/Users/dev/code/project","approval_policy":"on-request","sandbox_policy":{{"mode":"workspace-write"}},"model":"gpt-5-codex","effort":"medium","summary":"auto"}}}})",
        stamp(t)));
    while (out.bytes() < budget) {
      t += static_cast<int64_t>(rng_.between(500, 30000));
      if (t > o_.now) t = o_.now;
      const std::string call = "call_" + hex(rng_, 24);
      out.line(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning","summary":[],"content":null,"encrypted_content":"gAAAAB{}"}}}})",
          stamp(t), hex(rng_, rng_.between(400, 2400))));
      out.line(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"{}\"]}}","call_id":"{}"}}}})",
          stamp(t), pool_.slice(rng_, rng_.between(20, 200)), call));
      // The cached part is a multiple of a tenth of the input, at most nine tenths: 25,000 tokens
      // with a draw of 4 give 10,000. Reasoning stays below the output. Both are shares of those
      // counts, which is why the totals add only input and output.
      const uint64_t input = rng_.between(2000, 120000), cached = input / 10 * rng_.between(0, 9),
                     output = rng_.between(10, 3000), reasoning = rng_.below(output);
      // These totals cover the exchanges made in this file; the replayed lines carry the parent's
      // own.
      in_total += input, cached_total += cached, out_total += output, reasoning_total += reasoning;
      // Built once per exchange, so that the repeated count further down has exactly the same
      // numbers and a reader can recognise it as no new usage.
      const std::string info = fmt::format(
          R"({{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{},"total_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{},"total_tokens":{}}},"model_context_window":272000}})",
          in_total, cached_total, out_total, reasoning_total, in_total + out_total, input, cached, output, reasoning,
          input + output);
      // Plain single braces here: this text is an argument of the format calls, not a format
      // string.
      const std::string limits =
          R"({"primary":{"used_percent":12.0,"window_minutes":299,"resets_in_seconds":4000},"secondary":{"used_percent":3.0,"window_minutes":10079,"resets_in_seconds":500000}})";
      out.line(fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{},"rate_limits":{}}}}})",
          stamp(t), info, limits));
      t += static_cast<int64_t>(rng_.between(100, 5000));
      if (t > o_.now) t = o_.now;
      out.line(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"{}","output":"{{\"output\":\"{}\",\"metadata\":{{\"exit_code\":0,\"duration_seconds\":0.4}}}}"}}}})",
          stamp(t), call, pool_.slice(rng_, rng_.chance(0.1) ? rng_.between(5000, 40000) : rng_.between(100, 4000))));
      if (rng_.chance(0.3)) {
        out.line(fmt::format(
            R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"agent_message","message":"{}"}}}})", stamp(t),
            pool_.slice(rng_, rng_.between(50, 800))));
        // Codex writes its totals again when nothing changed.
        if (o_.quirks)
          out.line(fmt::format(
              R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{},"rate_limits":{}}}}})",
              stamp(t + 1), info, limits));
      }
    }
    out.close();
    set_mtime(path, o_.quirks ? std::min(o_.now, t + static_cast<int64_t>(rng_.below(6 * 3600000))) : t);
  }

  std::string root_;
  const Options& o_;
  Rng& rng_;
  TextPool& pool_;
  Written w_;
};

// --- Measuring -----------------------------------------------------------------

struct Run {
  double seconds = 0;
  double cpu = 0;  // user and system time
  // On Linux ru_maxrss is in KiB; main divides by 1,024 for the MiB it prints.
  long peak_kib = 0;
  std::string out;
  bool ok = false;
};

// Runs a program with HOME set, its standard output to a file; one CPU only
// when `one_cpu`; without a network when `offline`.
Run measure(const std::vector<std::string>& argv, const std::string& home, bool one_cpu, bool offline,
            const std::string& scratch) {
  Run r;
  // The output goes to a file and not through a pipe: the parent is blocked in wait4 and would not
  // empty a pipe, so a long answer would stall the child. The file is cut to nothing before each
  // run.
  const std::string out_path = scratch + "/out.json";
  // Taken before the fork, so the wall time includes starting the program, as a person running it
  // would see.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (one_cpu) {
      // The first CPU this run may use (taskset chooses them), not CPU 0.
      cpu_set_t allowed, set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &set);
            break;
          }
        ::sched_setaffinity(0, sizeof set, &set);
      }
    }
    // A network namespace of its own holds no connection to the outside. Making one takes
    // privileges, and the result is ignored, so a refusal does not stop the run.
    if (offline) (void)::unshare(CLONE_NEWNET);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::setenv("NO_COLOR", "1", 1);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // execv asks for mutable pointers but does not write through them, which makes the const_cast
    // harmless. If it returns at all it has failed, and the child leaves with 127, which the
    // parent records as not ok.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this one child, unlike RUSAGE_CHILDREN, whose peak memory would be
  // the largest of all the runs so far.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // The clock stops before the output is read back, so that reading is not part of the result.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(out_path, std::ios::binary);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Each of `runs` taken `repeat` times in turns, so that the machine's other
// work weighs on all alike; the median of each by wall time, and the range of
// each's wall time.
struct Measured {
  // One whole run, not a median of each figure: its CPU time, peak memory and output belong to the
  // run with the middle wall time.
  Run median;
  double low = 0, high = 0;
};
// Takes A, B, C, then A, B, C again, rather than three times A first. The results stand in the
// order of `runs`, which main relies on when it picks them by index. `repeat` must be at least 1.
std::vector<Measured> in_turns(int repeat, const std::vector<std::function<Run()>>& runs) {
  std::vector<std::vector<Run>> all(runs.size());
  for (int i = 0; i < repeat; ++i)
    for (size_t k = 0; k < runs.size(); ++k) all[k].push_back(runs[k]());
  std::vector<Measured> out;
  for (auto& r : all) {
    std::sort(r.begin(), r.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    // After sorting by wall time, 3 runs give index 1; with an even number it is the slower of the
    // two middle ones, index 2 of 4.
    out.push_back({r[r.size() / 2], r.front().seconds, r.back().seconds});
  }
  return out;
}

struct Totals {
  uint64_t tokens = 0, cached = 0, output = 0;
  bool operator==(const Totals&) const = default;
};

// Our answer per agent.
std::map<std::string, Totals> ours(const std::string& out) {
  std::map<std::string, Totals> t;
  // Parsing with exceptions off turns broken output into a value that is no array, so a failed run
  // yields an empty map, which main compares as zeros.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array()) return t;
  for (auto& r : j)
    t[r["agent"] == "Codex" ? "codex" : "claude"] = {r["tokens"].get<uint64_t>(), r["cached"].get<uint64_t>(),
                                                     r["output"].get<uint64_t>()};
  return t;
}

// ccusage's daily report per agent, summed over the days.
std::map<std::string, Totals> theirs(const std::string& out) {
  std::map<std::string, Totals> t;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("daily")) return t;
  for (auto& day : j["daily"]) {
    if (!day.contains("agents")) continue;
    for (auto& a : day["agents"]) {
      // The first mention of an agent creates zeroed totals, and later days add to them. The names
      // must be the "claude" and "codex" that main looks up.
      auto& x = t[a["agent"].get<std::string>()];
      x.tokens += a.value("totalTokens", uint64_t{0});
      x.cached += a.value("cacheReadTokens", uint64_t{0});
      x.output += a.value("outputTokens", uint64_t{0});
    }
  }
  return t;
}

// Keeps only the digits of year, month and day, the form handed to ccusage's --since and --until.
std::string ymd(int64_t ms) {
  const auto s = stamp(ms);
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
}

// Reads everything once, so that every measured run finds the files cached.
void warm(const std::string& home) {
  std::vector<char> buf(1 << 20);
  for (auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    // Reads until the end or an error and throws the bytes away; a file that cannot be opened is
    // passed over.
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
}

// The arguments stand in the order in which main builds them for a reader. A wrong number of them
// gives exit status 2, and the answer goes to standard output as one line of JSON.
int read_mode(int argc, char** argv) {
  // --read HOME FROM TO THREADS [BUFFER-BYTES]
  if (argc != 6 && argc != 7) return 2;
  const size_t buffer = argc == 7 ? std::stoul(argv[6]) : usage::kReadBuffer;
  auto got = usage::usage(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), static_cast<unsigned>(std::stoul(argv[5])),
                          buffer);
  std::cout << nlohmann::ordered_json(got).dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else, so a run that only reads does not make logs or print a report.
  if (argc > 1 && std::string(argv[1]) == "--read") return read_mode(argc, argv);

  // Left empty unless given, because the default depends on the profile: 1,024 for quirks and
  // plain, 560 for large.
  std::optional<uint64_t> size_mb;
  std::string profiles = "both", ccusage;
  // hardware_concurrency may return 0 when the number is not known, and a reading needs at least
  // one thread.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  int repeat = 3;
  bool keep = false;
  std::string other;
  std::string root = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--size-mb")
      size_mb = std::stoull(next());
    else if (a == "--profile")
      profiles = next();
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--ccusage")
      ccusage = next();
    else if (a == "--repeat")
      repeat = std::stoi(next());
    else if (a == "--dir")
      root = next();
    else if (a == "--keep")
      keep = true;
    else if (a == "--vs-read")
      other = next();
    else {
      std::cout
          << "usage: bench_usage [--size-mb N (1024; large: 560)] [--profile quirks|plain|large|both|all|P,Q...]\n"
             "                   [--threads N (all cores)] [--repeat N (3)] [--ccusage PATH-TO-CCUSAGE]\n"
             "                   [--dir FOLDER-FOR-THE-LOGS] [--keep] [--vs-read ANOTHER-BUILDS-BENCH_USAGE_READ]\n"
             "both is quirks,plain; all is quirks,plain,large\n";
      return a == "--help" ? 0 : 2;
    }
  }
  std::vector<std::string> chosen;
  if (profiles == "both" || profiles == "all") profiles = profiles == "both" ? "quirks,plain" : "quirks,plain,large";
  // For "plain,large" the first comma is at 5, giving "plain"; the next search finds none and
  // takes the rest up to 11; then `at` is 12 and the loop ends. Because `at` may equal the length,
  // an empty list or a trailing comma yields an empty name, which is refused.
  for (size_t at = 0; at <= profiles.size();) {
    const size_t comma = std::min(profiles.find(',', at), profiles.size());
    const std::string p = profiles.substr(at, comma - at);
    if (p != "quirks" && p != "plain" && p != "large") {
      std::cerr << "bench_usage: no profile \"" << p << "\" (quirks, plain or large)\n";
      return 2;
    }
    chosen.push_back(p);
    at = comma + 1;
  }
  // The logs' folder is checked before anything is printed or written.
  auto no_folder = [&](int error) {
    std::cerr << "bench_usage: " << root << ": " << std::strerror(error) << "\n";
    return 1;
  };
  struct stat folder {};
  if (::stat(root.c_str(), &folder) != 0) return no_folder(errno);
  if (!S_ISDIR(folder.st_mode)) return no_folder(ENOTDIR);
  // Our reading runs in a program of its own, as ccusage does: this one
  // links the whole of the agents' module and would spend tens of
  // milliseconds loading libraries before reading a byte.
  const std::string reader = VELK_USAGE_READ;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The integer division drops the hours: 200,000,000 ms is 2 whole days, so 172,800,000. The
  // result is midnight UTC, which matches the zone the children get in TZ and the one ccusage is
  // given.
  const int64_t today = now / kDay * kDay;
  struct Span {
    const char* name;
    int64_t from, to;
    std::vector<std::string> filter;
  };
  // Each span is given twice, once per program. Ours ends at the midnight after the last day,
  // while ccusage's --until names the last day itself. Seven days are today and the six before it.
  const Span spans[] = {
      {"all days", 0, today + kDay, {}},
      {"last 7 days", today - 6 * kDay, today + kDay, {"--since", ymd(today - 6 * kDay), "--until", ymd(today)}},
      {"last day", today, today + kDay, {"--since", ymd(today), "--until", ymd(today)}},
  };
  // Not an error: with the path cleared, the run goes on as if ccusage had not been asked for.
  if (!ccusage.empty() && !fs::exists(ccusage)) {
    std::cout << "ccusage not found at " << ccusage << "; run bench/usage_bench.sh to install it\n";
    ccusage.clear();
  }
  fmt::print(
      "threads: 1 (pinned to the first CPU allowed) and {}; median of {} runs in turns by wall time; files cached in "
      "memory\n"
      "one thread is compared by CPU time (user + system), which a shared machine disturbs least\n",
      threads, repeat);
  if (ccusage.empty()) fmt::print("ccusage: not given, only our reading is measured\n");

  // all_same turns false when our answers differ between thread counts or, outside the quirks
  // profile, when an agent's totals differ from ccusage's; it decides the exit status. goals only
  // changes the last line printed.
  bool all_same = true, goals = true;
  // With --vs-read, one line per profile and span for the summary.
  std::vector<std::string> beside;
  for (const std::string& profile : chosen) {
    // mkdtemp writes the folder's real name over the X's, so the string must be mutable. Each
    // profile gets a new folder, which serves as HOME for the programs measured.
    std::string pattern = root + "/velk-usage-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return no_folder(errno);
    const std::string home = pattern;
    Options o;
    o.quirks = profile == "quirks";
    o.now = now;
    if (profile == "large") {
      const uint64_t bytes = size_mb.value_or(560) << 20;
      // The default 560 MiB split into 245 for Claude Code and 315 for Codex. Codex takes what is
      // left, so rounding loses no bytes.
      o.claude_bytes = bytes / 16 * 7, o.codex_bytes = bytes - o.claude_bytes;
      o.claude_files = o.codex_files = 400;
    } else if (size_mb) {
      o.claude_bytes = (*size_mb << 20) / 4 * 3, o.codex_bytes = (*size_mb << 20) / 4;
    }
    // Each profile has a seed of its own. Pool, Claude Code logs and Codex logs draw from this one
    // generator in that order, so an extra draw in an earlier part changes everything made after
    // it.
    Rng rng{profile == "quirks" ? 1u : profile == "plain" ? 2u : 3u};
    TextPool pool(rng);
    const auto t0 = std::chrono::steady_clock::now();
    const Written c = ClaudeLogs(home, o, rng, pool).write();
    const Written x = CodexLogs(home, o, rng, pool).write();
    fmt::print(
        "\n== profile {}: Claude Code {} files, {:.0f} MB, {} lines; Codex {} files, {:.0f} MB, {} lines (made in "
        "{:.1f} s)\n",
        profile, c.files, static_cast<double>(c.bytes) / 1e6, c.lines, x.files, static_cast<double>(x.bytes) / 1e6,
        x.lines, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    warm(home);
    fmt::print("{:<12} | {:>19} {:>7} | {:>19} {:>7} | {:>19} {:>7} | {:>19} {:>7} | {:>9} {:>9}\n", "span",
               "ours 1t wall/cpu", "MiB", "ccusage 1t wall/cpu", "MiB", fmt::format("ours {}t wall/cpu", threads),
               "MiB", fmt::format("ccusage {}t wall/cpu", threads), "MiB", "x 1t cpu",
               fmt::format("x {}t wall", threads));
    for (const auto& s : spans) {
      // The program and thread count are copied into the returned function, because they are
      // parameters that end with this call. The home folder and span are referenced, which holds
      // because the runs are finished within this round of the loop.
      auto read_with = [&](const std::string& program, unsigned n) {
        return std::function<Run()>([&, program, n] {
          return measure({program, "--read", home, std::to_string(s.from), std::to_string(s.to), std::to_string(n)},
                         home, n == 1, false, home);
        });
      };
      // No thread count is passed to ccusage: its one-thread run is made by pinning it to one CPU,
      // and its other run may use every CPU allowed.
      auto cc = [&](bool one) {
        std::vector<std::string> args = {ccusage, "daily", "--json", "--offline", "-z", "UTC", "--by-agent"};
        args.insert(args.end(), s.filter.begin(), s.filter.end());
        return std::function<Run()>([&, args, one] { return measure(args, home, one, true, home); });
      };
      auto copy = [&](unsigned n) {
        return std::function<Run()>([&, n] {
          return measure({reader, "--copy", home, std::to_string(n)}, home, n == 1, false, home);
        });
      };
      // The order is relied on below: ours on 1 and N threads at 0 and 1, then ccusage's pair at 2
      // and 3 if it was given. The pairs after that move, so their places are noted before they
      // are added.
      std::vector<std::function<Run()>> runs = {read_with(reader, 1), read_with(reader, threads)};
      if (!ccusage.empty()) runs.push_back(cc(true)), runs.push_back(cc(false));
      const size_t other_at = runs.size();
      if (!other.empty()) runs.push_back(read_with(other, 1)), runs.push_back(read_with(other, threads));
      const size_t copy_at = runs.size();
      // Compared by address, this is true for the first span only; the plain copy takes no span,
      // so repeating it for the others would measure the same thing again.
      const bool copied = &s == &spans[0];
      if (copied) runs.push_back(copy(1)), runs.push_back(copy(threads));
      const auto m = in_turns(repeat, runs);
      const Run o1 = m[0].median, on = m[1].median;
      // Without ccusage these stay zero, and its cells and ratios are printed as zeros.
      Run c1, cn;
      if (!ccusage.empty()) c1 = m[2].median, cn = m[3].median;
      auto mib = [](const Run& r) { return static_cast<double>(r.peak_kib) / 1024.0; };
      auto cell = [&](const Run& r) { return fmt::format("{:>8.3f}s {:>8.3f}s {:>7.1f}", r.seconds, r.cpu, mib(r)); };
      // The two factors use different clocks: CPU time for one thread, wall time for N, where the
      // gain from running in parallel is what counts.
      fmt::print("{:<12} | {} | {} | {} | {} | {:>8.1f}x {:>8.1f}x\n", s.name, cell(o1), cell(c1), cell(on), cell(cn),
                 c1.cpu / o1.cpu, cn.seconds / on.seconds);
      // With 1.2 s on one thread and 0.3 s on N this prints 4.00x. A CPU ratio above 1 is the
      // extra work that the threads cost.
      fmt::print("  ours: {}t {:.2f}x as fast as 1t (wall {:.3f}-{:.3f}s beside {:.3f}-{:.3f}s), CPU {:.2f}x 1t's\n",
                 threads, o1.seconds / on.seconds, m[1].low, m[1].high, m[0].low, m[0].high, on.cpu / o1.cpu);
      if (!other.empty()) {
        // This pair stands at index 2 or 4, depending on whether ccusage ran. The answers are
        // compared as raw output, so a difference in formatting alone would also show.
        const Measured& x1 = m[other_at];
        const Measured& xn = m[other_at + 1];
        fmt::print(
            "  other reader: 1t {:.3f}s wall {:.3f}s cpu (ours/other cpu {:.2f}), {}t {:.3f}s wall (ours/other wall "
            "{:.2f}), its {}t {:.2f}x as fast as its 1t{}\n",
            x1.median.seconds, x1.median.cpu, o1.cpu / x1.median.cpu, threads, xn.median.seconds,
            on.seconds / xn.median.seconds, threads, x1.median.seconds / xn.median.seconds,
            x1.median.out == o1.out && xn.median.out == on.out ? "; same answers" : "; ANSWERS DIFFER");
        beside.push_back(fmt::format("{:<7} {:<12} {:>9.2f}x {:>9.2f}x   {:>8.3f}s {:>8.3f}s   {:>8.3f}s {:>8.3f}s",
                                     profile, s.name, o1.seconds / on.seconds, x1.median.seconds / xn.median.seconds,
                                     o1.seconds, x1.median.seconds, o1.cpu, x1.median.cpu));
      }
      if (copied) {
        const Run r1 = m[copy_at].median, rn = m[copy_at + 1].median;
        fmt::print(
            "  the same files read and not parsed: 1t {:.3f}s wall ({:.0f}% of our 1t's, CPU {:.3f}s), {}t {:.3f}s "
            "wall: {}t {:.2f}x as fast as 1t\n",
            r1.seconds, 100 * r1.seconds / o1.seconds, r1.cpu, threads, rn.seconds, threads, r1.seconds / rn.seconds);
        if (!r1.ok || !rn.ok) fmt::print("  reading the files alone failed\n");
      }
      if (!o1.ok || !on.ok) fmt::print("  our reading failed\n");
      // The memory goal holds for both thread counts and is checked even when ccusage is not
      // given.
      if (mib(o1) >= 64 || mib(on) >= 64) goals = false;
      // The rest of the span's checks, our own 1 against N threads included, run only when ccusage
      // was given.
      if (ccusage.empty()) continue;
      if (!c1.ok) fmt::print("  ccusage failed: {}\n", c1.out.substr(0, 200));
      // At least five times by CPU time on one thread, and strictly faster by wall time on N: 5.0
      // s beside 1.0 s passes, 4.9 s does not.
      if (c1.cpu / o1.cpu < 5 || cn.seconds <= on.seconds) goals = false;
      const auto a = ours(o1.out), b = theirs(c1.out);
      if (ours(on.out) != a) all_same = false, fmt::print("  our readings with 1 and {} threads differ\n", threads);
      for (const char* agent : {"claude", "codex"}) {
        // An agent missing from an answer counts as zeros, so one that neither program reports is
        // "same". Inside this loop `other` is ccusage's totals and hides the path of the other
        // reader.
        const Totals mine = a.count(agent) ? a.at(agent) : Totals{}, other = b.count(agent) ? b.at(agent) : Totals{};
        const bool same = mine == other;
        fmt::print("  {:<6} tokens {:>14} cached {:>14} output {:>12}  ccusage {:>14} {:>14} {:>12}  {}\n", agent,
                   mine.tokens, mine.cached, mine.output, other.tokens, other.cached, other.output,
                   same ? "same" : (o.quirks ? "differ (quirks)" : "DIFFER"));
        // The quirks are cases that the two programs may count differently, so a difference there
        // is printed but does not fail the run.
        if (!same && !o.quirks) all_same = false;
      }
    }
    if (keep)
      fmt::print("logs kept in {}\n", home);
    else
      (void)velk::remove_tree(home);
  }
  if (!beside.empty()) {
    fmt::print("\n{}t / 1t by wall time, and 1 thread's wall and CPU time (medians): ours beside {}\n", threads, other);
    fmt::print("{:<7} {:<12} {:>10} {:>10}   {:>9} {:>9}   {:>9} {:>9}\n", "profile", "span", "ours", "other",
               "ours 1t", "other 1t", "ours cpu", "other cpu");
    for (const auto& line : beside) fmt::print("{}\n", line);
  }
  if (!ccusage.empty()) fmt::print("\nplain profile totals equal to ccusage's: {}\n", all_same ? "yes" : "NO");
  fmt::print("goals (>=5x ccusage on one thread, faster on {} threads, peak < 64 MiB): {}\n", threads,
             goals ? "met" : "NOT met");
  // Only wrong totals fail the run; missed speed or memory goals do not, since they depend on the
  // machine.
  return all_same ? 0 : 1;
}
