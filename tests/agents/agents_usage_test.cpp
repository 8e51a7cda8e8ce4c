#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/usage.h"
#include "agents/usage_scan.h"
#include "env_support.h"
#include "files_support.h"

using files_support::TempDir;
using files_support::write_file;
using testing_support::ScopedHome;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// 2025-03-01T00:00:00Z and 2025-03-03T00:00:00Z.
constexpr int64_t kFrom = 1740787200000;
constexpr int64_t kTo = kFrom + 2 * 86400000;

std::string usage_of(uint64_t input, uint64_t output, uint64_t read, uint64_t created) {
  return "{\"input_tokens\":" + std::to_string(input) + ",\"cache_creation_input_tokens\":" + std::to_string(created) +
         ",\"cache_read_input_tokens\":" + std::to_string(read) + ",\"output_tokens\":" + std::to_string(output) +
         ",\"service_tier\":\"standard\"}";
}

// An assistant line as Claude Code writes it, with the usage value as given.
std::string assistant(const std::string& request, const std::string& stamp, const std::string& usage) {
  return R"({"parentUuid":"p","isSidechain":false,"message":{"model":"m","role":"assistant","content":[{"type":"text","text":"hi"}],"usage":)" +
         usage + R"(},"requestId":")" + request + R"(","type":"assistant","uuid":"u-)" + request +
         R"(","timestamp":")" + stamp + "\"}";
}

std::string token_count(const std::string& stamp, const std::string& last, const std::string& total) {
  return R"({"timestamp":")" + stamp +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" + total +
         R"(,"last_token_usage":)" + last + R"(,"model_context_window":258400},"rate_limits":null}})";
}

std::string codex_usage(uint64_t input, uint64_t cached, uint64_t output, uint64_t total) {
  return "{\"input_tokens\":" + std::to_string(input) + ",\"cached_input_tokens\":" + std::to_string(cached) +
         ",\"output_tokens\":" + std::to_string(output) +
         ",\"reasoning_output_tokens\":0,\"total_tokens\":" + std::to_string(total) + "}";
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

void set_mtime_ms(const fs::path& path, int64_t ms) {
  files_support::set_mtime(path, std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::vector<std::string> read_lines(const std::string& path, const std::vector<std::string_view>& needles = {},
                                    size_t buffer = usage::kReadBuffer) {
  std::vector<std::string> out;
  usage::lines(
      path, needles, [&](std::string_view l) { out.emplace_back(l); }, buffer);
  return out;
}

TEST(UsageTime, IsoMsReadsTheFormItIsGiven) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const int64_t ten = 1740823200000;  // 2025-03-01T10:00:00Z
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", ten},
      {"2025-03-01T10:00:00.5Z", ten + 500},
      {"2025-03-01T10:00:00.500Z", ten + 500},  // the agents' own form
      {"2025-03-01T10:00:60.999Z", ten + 60999},
      {"2025-02-29T10:00:00.000Z", ten},
      {"2025-13-01T10:00:00.000Z", std::nullopt},
      {"2025-03-01T10:00:00.12xZ", std::nullopt},
      {"2025-03-01T10:00:00,500Z", std::nullopt},
      {"2025-03-01 10:00:00.500Z", std::nullopt},
      {"2025-03-01T10:00:00.123456Z", ten + 123},
      {"2025-03-01T10:00:00.999999Z", ten + 999},
      {"2025-03-01T10:00:00.Z", ten},
      {"2025-03-01T10:00:60Z", ten + 60000},
      {"2024-02-30T00:00:00Z", 1709251200000},  // 2024-03-01
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1970-01-01T-1:00:00Z", -3600000},  // hour has no lower bound
      {"+2025-03-01T10:00:00Z", ten},
      {"2025-03-01-07T10:00:00:59Z", ten},  // further pieces are ignored
      {"292278994-08-17T07:12:55.807Z", std::numeric_limits<int64_t>::max()},
      {"292278994-08-17T07:12:55.808Z", std::nullopt},  // one past 64 bits
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"-292275055-05-16T16:47:04.192Z", std::nullopt},  // the year is no piece: split at "-"
      {"2025-03-01T10:00:00+01:00", std::nullopt},
      {"2025-03-01 10:00:00Z", std::nullopt},
      {"2025-03-01T10:00Z", std::nullopt},
      {"2025-03T10:00:00Z", std::nullopt},
      {"2025-13-01T10:00:00Z", std::nullopt},
      {"2025-03-00T10:00:00Z", std::nullopt},
      {"2025-03-32T10:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:60:00Z", std::nullopt},
      {"2025-03-01T10:00:61Z", std::nullopt},
      {"2025-03-01T10:00:00.1xZ", std::nullopt},
      {"2025-03-01T10:00:00.\xc3\xa9Z", std::nullopt},
      {"2025-03-01T1 0:00:00Z", std::nullopt},
      {"99999999999999999999-03-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::iso_ms(c.text), c.ms) << c.text;
}

TEST(UsageText, FieldIsTheRawTextAfterTheFirstKey) {
  struct Case {
    const char* line;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"a":1,"timestamp":"2025-03-01T10:00:00Z","timestamp":"other"})", "2025-03-01T10:00:00Z"},
      {R"({"timestamp":""})", ""},
      {R"({"timestamp":"a\"b"})", "a\\"},
      {R"({"timestamp": "x"})", std::nullopt},
      {R"({"timestamp":5})", std::nullopt},
      {R"({"text":"\"timestamp\":\"x\""})", std::nullopt},
      {R"({"timestamp":"cut)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = usage::field(c.line, "timestamp");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value) << c.line;
  }
}

// The key is searched for many bytes at a time: it must be found at every
// place in a block and across blocks, after near misses that hold its
// rarest letters where they belong.
TEST(UsageText, FieldIsFoundWhereverTheKeyStands) {
  std::string misses;
  while (misses.size() < 400) misses += R"("tXXXXXXXp":"")";
  for (size_t pad = 0; pad <= 300; ++pad) {
    const std::string value = "v" + std::to_string(pad);
    const std::string line = misses.substr(0, pad) + R"("timestamp":")" + value + R"(","timestamp":"later"})";
    auto got = usage::field(line, "timestamp");
    ASSERT_TRUE(got) << pad;
    EXPECT_EQ(*got, value) << pad;
    EXPECT_FALSE(usage::field(misses.substr(0, pad), "timestamp")) << pad;
  }
}

TEST(UsageText, NumberTakesOnlyPlainNonNegativeIntegers) {
  struct Case {
    const char* member;
    uint64_t value;
  };
  const Case cases[] = {
      {"5", 5},
      {"0", 0},
      {"18446744073709551615", kMax},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"-0", 0},
      {"1e3", 0},
      {"2.0", 0},
      {"\"5\"", 0},
      {"null", 0},
      {"true", 0},
      {"[5]", 0},
  };
  for (const auto& c : cases) {
    auto v = nlohmann::json::parse(std::string("{\"n\":") + c.member + "}");
    EXPECT_EQ(usage::number(v, "n"), c.value) << c.member;
  }
  EXPECT_EQ(usage::number(nlohmann::json::parse("{\"m\":5}"), "n"), 0u);
  EXPECT_EQ(usage::number(nlohmann::json::parse("[5]"), "n"), 0u);
}

TEST(UsageClaude, LineGivesTheCallOfItsUsageValue) {
  const std::string at = "2025-03-01T10:00:00Z";
  const std::string line = assistant("r1", at, usage_of(10, 40, 100, 5));
  auto call = usage::claude_line(line, kFrom, kTo);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->key, "r1");
  EXPECT_EQ(call->tokens, 155u);
  EXPECT_EQ(call->cached, 100u);
  EXPECT_EQ(call->output, 40u);

  // The span: from counts, to does not.
  EXPECT_TRUE(usage::claude_line(assistant("r", "2025-03-01T00:00:00Z", "{}"), kFrom, kTo));
  EXPECT_FALSE(usage::claude_line(assistant("r", "2025-03-03T00:00:00Z", "{}"), kFrom, kTo));
  EXPECT_FALSE(usage::claude_line(assistant("r", "2025-03-01T10:00:00+01:00", "{}"), kFrom, kTo));

  // Sums saturate.
  call = usage::claude_line(assistant("r", at, usage_of(kMax, 5, 0, 0)), kFrom, kTo);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tokens, kMax);
  EXPECT_EQ(call->output, 5u);
}

TEST(UsageClaude, LinesThatCannotCountOrCountAsZero) {
  const std::string at = "2025-03-01T10:00:00Z";
  struct Case {
    std::string line;
    std::optional<uint64_t> tokens;  // nothing: the line gives no call
  };
  const std::string base = assistant("r", at, "USAGE");
  auto with = [&](const std::string& usage) {
    std::string l = base;
    l.replace(l.find("USAGE"), 5, usage);
    return l;
  };
  const Case cases[] = {
      {with("null"), 0},
      {with(" \t 7"), 0},
      {with("\"text\""), 0},
      {with("[1,2]"), 0},
      {with("{\"input_tokens\":1e3,\"output_tokens\":2.0,\"cache_read_input_tokens\":18446744073709551616,"
            "\"cache_creation_input_tokens\":-5}"),
       0},
      {with("{\"input_tokens\":1e400}"), std::nullopt},  // no readable value
      {with("7x"), std::nullopt},
      {R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","usage":{"input_tokens":1)", std::nullopt},  // cut
      {with("nul"), std::nullopt},
      {with(""), std::nullopt},
      {R"({"type": "assistant","timestamp":"2025-03-01T10:00:00Z","usage":{"input_tokens":1}})", std::nullopt},
      {R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z"})", std::nullopt},
      {R"({"type":"assistant","usage":{"input_tokens":1}})", std::nullopt},
      // A tool's result holding a usage value of its own, in a person's turn.
      {R"({"type":"user","toolUseResult":{"usage":{"input_tokens":9}},"timestamp":"2025-03-01T10:00:00Z"})",
       std::nullopt},
      // The first "usage": is taken, wherever it stands.
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"usage":{"input_tokens":7}}}],"usage":{"input_tokens":1}},"timestamp":"2025-03-01T10:00:00Z"})",
       7},
      // Inside a text it is escaped, so the real one is found.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"usage\":{\"input_tokens\":7}"}],"usage":{"input_tokens":1}},"timestamp":"2025-03-01T10:00:00Z"})",
       1},
  };
  for (const auto& c : cases) {
    auto call = usage::claude_line(c.line, kFrom, kTo);
    EXPECT_EQ(call ? std::optional<uint64_t>(call->tokens) : std::nullopt, c.tokens) << c.line;
  }
}

TEST(UsageClaude, KeyIsRequestIdThenUuidThenEmpty) {
  const std::string u = R"("usage":{"input_tokens":1},"timestamp":"2025-03-01T10:00:00Z")";
  auto key = [&](const std::string& rest) {
    const std::string line = "{\"type\":\"assistant\"," + u + rest + "}";
    auto call = usage::claude_line(line, kFrom, kTo);
    return call ? std::string(call->key) : std::string("(none)");
  };
  EXPECT_EQ(key(R"(,"uuid":"u1","requestId":"r1")"), "r1");
  EXPECT_EQ(key(R"(,"uuid":"u1")"), "u1");
  EXPECT_EQ(key(""), "");
}

TEST(UsageCodex, LineGivesTheCallOfItsLastUsage) {
  const std::string at = "2025-03-01T10:00:00Z";
  auto call = usage::codex_line(token_count(at, codex_usage(100, 50, 10, 110), codex_usage(1, 1, 1, 3)), kFrom, kTo);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tokens, 110u);
  EXPECT_EQ(call->cached, 50u);
  EXPECT_EQ(call->output, 10u);
  EXPECT_TRUE(call->repeat_key);

  // total_tokens 0 or absent: input plus output; no running total: no key.
  call = usage::codex_line(token_count(at, codex_usage(5, 2, 6, 0), "null"), kFrom, kTo);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tokens, 11u);
  EXPECT_FALSE(call->repeat_key);
  call = usage::codex_line(token_count(at, R"({"input_tokens":5,"output_tokens":6})", "7"), kFrom, kTo);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tokens, 11u);

  // The key does not depend on member order, and differs with any member.
  auto a = usage::codex_line(token_count(at, R"({"input_tokens":1,"output_tokens":2})", R"({"a":1,"b":[2,"x"]})"),
                             kFrom, kTo);
  auto b = usage::codex_line(token_count(at, R"({"output_tokens":2,"input_tokens":1})", R"({"b":[2,"x"],"a":1})"),
                             kFrom, kTo);
  auto c = usage::codex_line(token_count(at, R"({"output_tokens":2,"input_tokens":1})", R"({"b":[2,"y"],"a":1})"),
                             kFrom, kTo);
  auto d = usage::codex_line(token_count(at, R"({"output_tokens":2,"input_tokens":1.0})", R"({"b":[2,"x"],"a":1})"),
                             kFrom, kTo);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->repeat_key, b->repeat_key);
  EXPECT_NE(a->repeat_key, c->repeat_key);
  EXPECT_NE(a->repeat_key, d->repeat_key);
}

TEST(UsageCodex, LinesThatGiveNoCallOrZero) {
  const std::string at = "2025-03-01T10:00:00Z";
  const std::string good = token_count(at, codex_usage(1, 0, 1, 2), "null");
  struct Case {
    std::string line;
    std::optional<uint64_t> tokens;
  };
  const Case cases[] = {
      {"  " + good + " \t", 2},
      {good + " x", std::nullopt},
      {good.substr(0, good.size() - 3), std::nullopt},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":null}}})", 0},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":[3]}}})", 0},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"token_count","info":null}})", std::nullopt},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"token_count"}})", std::nullopt},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"other","note":"token_count","info":{"last_token_usage":{}}}})",
       std::nullopt},
      {R"({"timestamp":1740823200000,"payload":{"type":"token_count","info":{"last_token_usage":{}}}})", std::nullopt},
      {R"({"timestamp":"2025-03-03T00:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{}}}})",
       std::nullopt},
      {R"({"timestamp":"2025-03-01T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":1e3}}}})",
       0},
      {R"(["token_count"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto call = usage::codex_line(c.line, kFrom, kTo);
    EXPECT_EQ(call ? std::optional<uint64_t>(call->tokens) : std::nullopt, c.tokens) << c.line;
  }
}

// The scanner accepts exactly what the JSON reader accepts.
TEST(UsageScan, AcceptsWhatTheJsonReaderAccepts) {
  const char* texts[] = {"{}", "[]", " {\"a\" : [1, 2.5, -3e2, true, false, null, \"x\"]} ",
                         "{\"a\":{\"b\":{\"c\":[[[]]]}}}", "\"\\u00e9\\n\\t\\\\\\/\\b\\f\\r\\\"\"",
                         "\"\\ud83d\\ude00\"", "0", "-0", "1E+2", "1e-400", "123456789012345678901234567890",
                         "-123456789012345678901234567890", "1e308", "18446744073709551615", "18446744073709551616",
                         // refused
                         "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "1.", ".5", "1e",
                         "1e+", "-", "+1", "1e400", "-1e400", "123e999999999999999999", "tru", "nul", "\"\\x\"",
                         "\"\\u00g0\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"a\tb\"", "\"cut",
                         "[\"a\"]]", "{\"a\":1}x", "NaN", "Infinity", "'a'", "[1,,2]"};
  for (const char* t : texts) {
    const std::string_view s = t;
    size_t i = 0;
    usage::scan::skip_space(s, i);
    bool ok = usage::scan::value(s, i);
    usage::scan::skip_space(s, i);
    ok = ok && i == s.size();
    EXPECT_EQ(ok, nlohmann::json::accept(s)) << t;
  }
}

// Members written twice count with their last value, and names written with
// escapes are the names they spell.
TEST(UsageScan, RepeatedAndEscapedNames) {
  const std::string at = "2025-03-01T10:00:00Z";
  auto claude = usage::claude_line(
      assistant("r", at, R"({"input_tokens":5,"input_tokens":7,"output\u005ftokens":3,"cache_read_input_tokens":1})"),
      kFrom, kTo);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->tokens, 11u);
  EXPECT_EQ(claude->output, 3u);

  auto codex = usage::codex_line(
      R"({"x":"token_count","timestamp":"2020-01-01T00:00:00Z","time\u0073tamp":"2025-03-01T10:00:00\u005a","payload":{"type":"other","info":5},)"
      R"("payload":{"type":"token\u005fcount","info":{"last_token_usage":{"total_tokens":1},"last_token_usage":{"total_tokens":9}}}})",
      kFrom, kTo);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->tokens, 9u);
  EXPECT_FALSE(codex->repeat_key);

  // Equal totals written in other ways are the same call.
  auto a = usage::codex_line(token_count(at, R"({"total_tokens":4,"output_tokens":1})", R"({"total_tokens":4})"), kFrom,
                             kTo);
  auto b = usage::codex_line(
      token_count(at, R"({"output_tokens":1, "total\u005ftokens":4})", R"({"total_tokens":3,"total_tokens":4})"), kFrom,
      kTo);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->repeat_key, b->repeat_key);
}

// A flat usage value read in one pass gives the counts, the form and the end
// that the general reading gives; any other value is left to the latter.
TEST(UsageScan, FlatValuesReadInOnePassAsInTheGeneralReading) {
  static constexpr usage::scan::Names kNames = {"output_tokens", "total_tokens", "input_tokens", "zz"};
  std::string seventeen = "{", long_name = "{\"" + std::string(33, 'n') + "\":1}";
  for (int k = 0; k < 17; ++k) seventeen += (k ? ",\"m" : "\"m") + std::to_string(k) + "\":" + std::to_string(k);
  seventeen += "}";
  // The same value with the first letter of each name escaped, which only
  // the general reading takes.
  auto escaped = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '"' && i + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1])))
        out += fmt::format("\\u{:04x}", text[++i]);
    }
    return out;
  };
  const struct {
    std::string text;
    bool flat;
  } cases[] = {
      {R"({"input_tokens":5,"output_tokens":3})", true},
      {R"({ "total_tokens" : 4 , "total_tokens" : 9 , "zz" : 0 } )", true},
      {R"({"b":1,"a":2,"ab":3,"a":4,"zz":18446744073709551615})", true},
      {R"({"output_tokens":007})", false},  // not JSON at all
      {R"({"output_tokens":-1})", false},
      {R"({"output_tokens":1.0})", false},
      {R"({"output_tokens":18446744073709551616})", false},
      {R"({"output\u005ftokens":2})", false},
      {R"({"output_tokens":{"x":1}})", false},
      {R"({})", false},
      {seventeen, false},
      {long_name, false},
  };
  for (const auto& c : cases) {
    const std::string_view s = c.text;
    const auto flat = usage::scan::flat(s, 0, kNames);
    ASSERT_EQ(flat.has_value(), c.flat) << c.text;
    if (!flat) continue;
    size_t end = 0;
    ASSERT_TRUE(usage::scan::value(s, end)) << c.text;
    EXPECT_EQ(flat->end, end) << c.text;
    const std::string twin = escaped(c.text);
    ASSERT_FALSE(usage::scan::flat(twin, 0, kNames)) << twin;
    EXPECT_EQ(flat->counts, usage::scan::counts(twin, kNames)) << twin;
    EXPECT_EQ(flat->form.view(), usage::scan::form(twin).view()) << twin;
  }
}

// Runs f on a thread with a small stack, so that recursion as deep as the
// input shows as a crash here rather than only on the program's threads.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &f), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// Values nested as deep as the line allows cost no stack: the running total
// and the last usage are read, and their key is made, with no recursion.
TEST(UsageScan, DeepValuesNeedNoStack) {
  const std::string at = "2025-03-01T10:00:00Z";
  auto deep = [](char open, char close, const std::string& inner) {
    std::string v;
    for (int k = 0; k < 80000; ++k) v += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    v += inner;
    v.append(80000, close);
    return v;
  };
  const std::string arrays = deep('[', ']', "1"), objects = deep('{', '}', "1");
  TempDir tmp("velk-usage");
  const auto log = tmp / ".codex" / "sessions" / "2025" / "03" / "01" / "rollout.jsonl";
  write_file(log, join({token_count(at, arrays, codex_usage(1, 1, 1, 3)), token_count(at, arrays, objects),
                        token_count(at, objects, arrays)}));
  std::optional<usage::CodexCall> a, b;
  std::vector<usage::AgentUsage> got;
  on_small_stack([&] {
    a = usage::codex_line(token_count(at, arrays, codex_usage(1, 1, 1, 3)), kFrom, kTo);
    b = usage::codex_line(token_count(at, objects, arrays), kFrom, kTo);
    got = usage::usage(tmp.path().string(), kFrom, kTo);
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tokens, 0u);
  EXPECT_TRUE(a->repeat_key);
  EXPECT_EQ(b->tokens, 0u);
  EXPECT_EQ(got, (std::vector<usage::AgentUsage>{{"Codex", 1, 3, 0, 0, 0}}));
}

TEST(UsageLines, LineEndsCutTailAndBadUtf8) {
  TempDir tmp("velk-usage");
  const auto path = (tmp / "a.jsonl").string();
  write_file(path, "one\r\ntwo\n\nthree\rx\nlast\r");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"one", "two", "", "three\rx", "last\r"}));

  write_file(path, "one\nbad \xff here\nthree\n");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"one"}));
  write_file(path, "one\ncut \xe2\x82\nthree\n");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"one"}));
  write_file(path, "one\nsurrogate \xed\xa0\x80\n");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"one"}));
  write_file(path, "euro \xe2\x82\xac and \xf0\x9f\x98\x80\n");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"euro \xe2\x82\xac and \xf0\x9f\x98\x80"}));

  // Given needles, only lines that hold the first are handed over, also
  // where the bytes read hold a line that is not UTF-8 and at the end.
  write_file(path, "\"a\" one\nplain\n\"a\" two\nbad \xff\n\"a\" three\n");
  EXPECT_EQ(read_lines(path, {"\"a\""}), (std::vector<std::string>{"\"a\" one", "\"a\" two"}));
  write_file(path, "\"a\" one\nplain tail");
  EXPECT_EQ(read_lines(path, {"\"a\""}), (std::vector<std::string>{"\"a\" one"}));

  EXPECT_TRUE(read_lines((tmp / "missing.jsonl").string()).empty());
  EXPECT_TRUE(read_lines(tmp.path().string()).empty());
}

TEST(UsageLines, AFifoIsNotWaitedFor) {
  TempDir tmp("velk-usage");
  const auto path = (tmp / "pipe.jsonl").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_lines(path); });
  // A reader that blocked would only end once a writer came; give it one
  // after the check, so that a failing run still ends.
  const bool ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reading.get().empty());
}

// Lines longer than the buffer go through the piecewise scan; whatever the
// buffer, every line that holds the needles comes out the same.
TEST(UsageLines, LongLinesGiveTheSameAsShortOnes) {
  TempDir tmp("velk-usage");
  const auto path = (tmp / "a.jsonl").string();
  std::string text;
  std::vector<std::string> expected;
  const std::vector<std::string_view> needles = {"\"type\":\"assistant\"", "\"usage\":"};
  for (int i = 0; i < 60; ++i) {
    std::string filler(static_cast<size_t>(i * 37 % 500), 'x');
    for (size_t k = 5; k < filler.size(); k += 41) filler.replace(k, 3, "\xe2\x82\xac");  // sequences across pieces
    std::string line = (i % 3 == 0) ? "{\"type\":\"user\"," + filler + "}"
                                    : "{\"a\":\"" + filler + "\",\"type\":\"assistant\",\"b\":\"" + filler +
                                          "\",\"usage\":" + std::to_string(i) + "}";
    if (i % 4 == 0) line += "\r";
    text += line + "\n";
    if (i % 3 != 0) expected.push_back(i % 4 == 0 ? line.substr(0, line.size() - 1) : line);
  }
  text += "{\"type\":\"assistant\"" + std::string(300, 'y') + "\"usage\":1}";  // last line without a line feed
  expected.push_back("{\"type\":\"assistant\"" + std::string(300, 'y') + "\"usage\":1}");
  write_file(path, text);

  auto holding = [&](std::vector<std::string> lines) {
    std::erase_if(lines, [&](const std::string& l) {
      return l.find(needles[0]) == std::string::npos || l.find(needles[1]) == std::string::npos;
    });
    return lines;
  };
  EXPECT_EQ(holding(read_lines(path, needles)), expected);
  for (size_t buffer : {1, 64, 100, 257}) EXPECT_EQ(holding(read_lines(path, needles, buffer)), expected) << buffer;

  // A bad byte deep inside a long line ends the file there too.
  write_file(path, "{\"type\":\"assistant\",\"usage\":1}\n" + std::string(500, 'z') + "\xc0\xaf" +
                       std::string(500, 'z') + "\n{\"type\":\"assistant\",\"usage\":2}\n");
  EXPECT_EQ(read_lines(path, needles, 64), (std::vector<std::string>{"{\"type\":\"assistant\",\"usage\":1}"}));
}

// A line longer than the buffer is read through a window onto the file; the
// answers are the same whatever the buffer, with tokens, keys, numbers and
// timestamps longer than the window and escapes across its edges.
TEST(UsageLines, LongLinesReadThroughAWindowGiveTheSameAnswers) {
  const std::string at = "2025-03-01T10:00:00Z";
  const std::string pad(700, 'x');
  const std::string zeros(400, '0');
  std::string escaped;
  for (int k = 0; k < 150; ++k) escaped += "\\u00e9\\ud83d\\ude00\\n";
  const std::string long_key = "k" + std::string(600, 'k');
  const std::vector<std::string> claude = {
      // Text before the usage value, a long key and a long timestamp.
      R"({"type":"assistant","message":{"content":")" + pad + escaped +
          R"(","usage":{"input_tokens":5,"output_tokens":7}},"timestamp":"0)" + zeros + R"(2025-03-01T0010:00:00.123)" +
          zeros + R"(Z","requestId":")" + long_key + "\"}",
      // The same call again, from another line: counted once.
      R"({"type":"assistant","requestId":")" + long_key + R"(","timestamp":")" + at +
          R"(","usage":{"output_tokens":7,"input_tokens":5},"n":")" + pad + "\"}",
      // Escaped names and long numbers inside the usage value.
      R"({"type":"assistant","timestamp":")" + at +
          R"(","requestId":"r2","usage":{"input_tokens":11,"output\u005ftokens":13,"cache_read_input_tokens":1.)" +
          zeros + R"(1e2,"note":")" + escaped + R"(","cache_creation_input_tokens":)" + "17" + "}}",
      // A number too large for a double makes the value unreadable.
      R"({"type":"assistant","timestamp":")" + at + R"(","requestId":"r3","usage":{"input_tokens":1)" + zeros + zeros +
          "e9,\"note\":\"" + pad + "\"}}",
      // A timestamp out of the span, and one with a date piece too long.
      R"({"type":"assistant","timestamp":"2025-03-04T00:00:00.)" + zeros +
          R"(Z","requestId":"r4","usage":{"input_tokens":1},"n":")" + pad + "\"}",
      R"({"type":"assistant","timestamp":"2025-03-01T1)" + zeros +
          R"(:00:00Z","requestId":"r5","usage":{"input_tokens":1},"n":")" + pad + "\"}",
  };
  auto total = [&](const std::string& last_note) {
    return R"({"input_tokens":3,"note":[")" + escaped + R"(",-0.)" + zeros + R"(5e-3,1.)" + zeros + R"(,)" +
           std::string(300, '[') + std::string(300, ']') + R"(],"x":")" + last_note + "\"}";
  };
  const std::vector<std::string> codex = {
      token_count(at, codex_usage(1, 2, 3, 0), total(pad)),
      token_count(at, codex_usage(1, 2, 3, 0), total(pad)),  // a repeat
      token_count(at, codex_usage(1, 2, 3, 0), total(pad + "y")),
      R"({"x":"token_count","timestamp":"2025-03-01T10:00:00.)" + zeros +
          R"(\u005a","payload":{"type":"token\u005fcount","info":{"last_token_usage":{"total_tokens":40,"pad":")" +
          pad + R"("}}}})",
      R"({"timestamp":")" + at + R"(","payload":{"type":"token_count)" + pad +
          R"(","info":{"last_token_usage":{"total_tokens":1}}}})",
  };
  TempDir tmp("velk-usage");
  write_file(tmp / ".claude" / "projects" / "p" / "s.jsonl", join(claude));
  write_file(tmp / ".codex" / "sessions" / "2025" / "03" / "01" / "r.jsonl", join(codex));
  const std::vector<usage::AgentUsage> expected = {{"Claude Code", 1, 2, 12 + 11 + 13 + 17, 0, 20},
                                                   {"Codex", 1, 3, 4 + 4 + 40, 4, 6}};
  EXPECT_EQ(usage::usage(tmp.path().string(), kFrom, kTo, 1, 1 << 20), expected);  // every line held whole
  for (size_t buffer : {64, 256, 300, 1000, 1500})
    EXPECT_EQ(usage::usage(tmp.path().string(), kFrom, kTo, 1, buffer), expected) << buffer;
}

TEST(UsageLines, OnlyTheFirst256MiBAreRead) {
  TempDir tmp("velk-usage");
  const auto path = (tmp / "big.jsonl").string();
  // A sparse file: one long line of NULs, then a line cut by the limit.
  const std::string tail = "\n\"needle\" then this is past the limit\n\"needle\" next\n";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t at = static_cast<off_t>(usage::kFileCap) - 20;
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  EXPECT_EQ(read_lines(path, {"\"needle\""}), (std::vector<std::string>{"\"needle\" then this "}));
}

TEST(UsageListing, ExtensionsAndFolders) {
  TempDir tmp("velk-usage");
  for (const char* name : {"a.jsonl", "a.b.jsonl", ".jsonl", "notes.JSONL", "x.jsonl.bak", "plain"})
    write_file(tmp / "d" / name, "");
  fs::create_directories(tmp / "d" / "folder.jsonl");
  fs::create_directories(tmp / "target");
  fs::create_symlink(tmp / "target", tmp / "d" / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "d" / "dangling.jsonl");

  auto names = [](std::vector<std::string> paths) {
    std::vector<std::string> out;
    for (auto& p : paths) out.push_back(fs::path(p).filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string d = (tmp / "d").string();
  EXPECT_EQ(names(usage::jsonl_in(d)),
            (std::vector<std::string>{"a.b.jsonl", "a.jsonl", "dangling.jsonl", "folder.jsonl"}));
  EXPECT_EQ(names(usage::jsonl_folders(d)), (std::vector<std::string>{"folder.jsonl", "link"}));
  EXPECT_TRUE(usage::jsonl_in((tmp / "d" / "a.jsonl").string()).empty());
  EXPECT_TRUE(usage::jsonl_folders((tmp / "none").string()).empty());

  set_mtime_ms(tmp / "d" / "a.jsonl", 1000500);
  EXPECT_TRUE(usage::modified_since(d + "/a.jsonl", usage::threshold_of(1000500)));
  EXPECT_FALSE(usage::modified_since(d + "/a.jsonl", usage::threshold_of(1000501)));
  EXPECT_TRUE(usage::modified_since(d + "/a.jsonl", usage::threshold_of(-5)));
  EXPECT_FALSE(usage::modified_since(d + "/dangling.jsonl", usage::threshold_of(-5)));
}

// A home with both agents' logs whose sums are worked out by hand.
class UsageHome : public ::testing::Test {
 protected:
  TempDir tmp{"velk-usage-home"};
  fs::path claude = tmp / ".claude" / "projects";
  fs::path codex = tmp / ".codex" / "sessions";

  std::string home() const { return tmp.path().string(); }

  void SetUp() override {
    const std::string t = "2025-03-01T10:00:0";
    // Project A, first session: r1 streamed over three lines (placeholder
    // output, final output, then a tie that must not replace it); r2; a
    // line with unreadable counts that still counts as a call; a person's
    // turn whose tool result has a usage of its own; a line before the span;
    // then a line that is not UTF-8, after which nothing counts.
    write_file(
        claude / "A" / "s1.jsonl",
        join(
            {assistant("r1", t + "1Z", usage_of(10, 1, 100, 5)), assistant("r1", t + "2Z", usage_of(10, 40, 100, 5)),
             assistant("r1", t + "3Z", usage_of(99, 40, 100, 5)), assistant("r2", t + "4Z", usage_of(3, 7, 0, 0)),
             assistant(
                 "r7", t + "5Z",
                 R"({"input_tokens":1e3,"output_tokens":2.0,"cache_read_input_tokens":18446744073709551616,"cache_creation_input_tokens":-5})"),
             R"({"type":"user","toolUseResult":{"usage":{"input_tokens":9000}},"requestId":"r8","timestamp":"2025-03-01T10:00:06Z"})",
             assistant("r3", "2025-02-28T23:59:59.999Z", usage_of(1000, 1000, 0, 0)), "{\"bad\":\"\xff\"}",
             assistant("r10", t + "7Z", usage_of(1000, 1000, 0, 0))}));
    // Project A, a resumed session: its copy of r1 ties and changes nothing,
    // r4 is new; the last line is cut short.
    std::string cut = assistant("r11", t + "8Z", usage_of(1000, 1000, 0, 0));
    write_file(claude / "A" / "s2.jsonl", join({assistant("r1", t + "9Z", usage_of(10, 40, 100, 5)),
                                                assistant("r4", "2025-03-02T10:00:00Z", usage_of(1, 20, 0, 0))}) +
                                              cut.substr(0, cut.size() - 30));
    // A subagent of session s1: its calls count, but it is no session.
    write_file(claude / "A" / "s1" / "subagents" / "agent-1.jsonl",
               join({assistant("r6", t + "1Z", usage_of(2, 3, 4, 1))}));
    // Files at depths that are not read.
    write_file(claude / "A" / "s1" / "subagents" / "deeper" / "x.jsonl",
               join({assistant("n1", t + "1Z", usage_of(9, 9, 9, 9))}));
    write_file(claude / "A" / "other" / "x.jsonl", join({assistant("n2", t + "1Z", usage_of(9, 9, 9, 9))}));
    write_file(claude / "loose.jsonl", join({assistant("n3", t + "1Z", usage_of(9, 9, 9, 9))}));
    // Project B: an earlier, smaller line of r1 never wins, so B is no session.
    write_file(claude / "B" / "s3.jsonl", join({assistant("r1", t + "0Z", usage_of(10, 39, 100, 5))}));
    // Project C: last written before the span, so never opened.
    write_file(claude / "C" / "old.jsonl", join({assistant("n4", t + "1Z", usage_of(9, 9, 9, 9))}));
    set_mtime_ms(claude / "C" / "old.jsonl", kFrom - 1);
    write_file(claude / "A" / "s1" / "subagents" / "agent-old.jsonl",
               join({assistant("n5", t + "1Z", usage_of(9, 9, 9, 9))}));
    set_mtime_ms(claude / "A" / "s1" / "subagents" / "agent-old.jsonl", kFrom - 1);

    // Codex: e1 is written again unchanged; e4 has no running total, so both
    // of its copies count; a forked session replays e1 and e3 and adds e6.
    const std::string e1 = token_count(t + "1Z", codex_usage(100, 50, 10, 110), codex_usage(100, 50, 10, 110));
    const std::string e3 = token_count(t + "3Z", codex_usage(200, 20, 20, 220), codex_usage(300, 70, 30, 330));
    const std::string e4 = token_count(t + "4Z", codex_usage(5, 0, 6, 0), "null");
    write_file(codex / "2025" / "03" / "01" / "rollout-a.jsonl",
               join({R"({"timestamp":"2025-03-01T10:00:00Z","type":"session_meta","payload":{"cwd":"/p"}})", e1,
                     token_count(t + "2Z", codex_usage(100, 50, 10, 110), codex_usage(100, 50, 10, 110)), e3, e4, e4,
                     e1 + " trailing"}));
    write_file(codex / "2025" / "03" / "02" / "rollout-fork.jsonl",
               join({token_count("2025-03-02T09:00:00Z", codex_usage(100, 50, 10, 110), codex_usage(100, 50, 10, 110)),
                     token_count("2025-03-02T09:00:01Z", codex_usage(200, 20, 20, 220), codex_usage(300, 70, 30, 330)),
                     token_count("2025-03-02T09:00:02Z", codex_usage(1, 0, 1, 2), codex_usage(301, 70, 31, 332))}));
    write_file(codex / "rollout-top.jsonl", join({e1}));
    write_file(codex / "2025" / "03" / "rollout-shallow.jsonl", join({e1}));
  }
};

TEST_F(UsageHome, SumsWorkedOutByHand) {
  // Claude Code: r1 = 10+40+100+5 = 155 (cached 100, output 40), r2 = 10
  // (output 7), r7 = 0, r4 = 21 (output 20), r6 = 10 (cached 4, output 3).
  const usage::AgentUsage claude{"Claude Code", 2, 5, 196, 104, 70};
  // Codex: e1 110 (cached 50, output 10), e3 220 (20, 20), e4 twice 11
  // (0, 6), e6 2 (0, 1).
  const usage::AgentUsage codex{"Codex", 2, 5, 354, 70, 43};
  for (unsigned threads : {1u, 2u, 8u}) {
    EXPECT_EQ(usage::usage(home(), kFrom, kTo, threads), (std::vector<usage::AgentUsage>{claude, codex})) << threads;
  }
}

TEST_F(UsageHome, SpansAndOmittedRecords) {
  EXPECT_TRUE(usage::usage(home(), kTo, kFrom).empty());
  EXPECT_TRUE(usage::usage(home(), kFrom, kFrom).empty());
  EXPECT_TRUE(usage::usage((tmp / "nobody-home").string(), kFrom, kTo).empty());

  // Only the second day: r4 alone, and the fork's three events (e1 and e3
  // are not counted yet on that day, so they count there).
  auto second = usage::usage(home(), kFrom + 86400000, kTo);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], (usage::AgentUsage{"Claude Code", 1, 1, 21, 0, 20}));
  EXPECT_EQ(second[1], (usage::AgentUsage{"Codex", 1, 3, 332, 70, 31}));

  // Only Codex used: one record.
  fs::remove_all(tmp / ".claude");
  auto only = usage::usage(home(), kFrom, kTo);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].agent, "Codex");
}

TEST_F(UsageHome, NegativeFromOpensEveryFile) {
  // The old file of project C now counts (n4), and so does the old
  // subagent (n5), each 36 tokens; r3 before March counts too.
  auto all = usage::usage(home(), -1, kTo);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], (usage::AgentUsage{"Claude Code", 3, 8, 196 + 36 + 36 + 2000, 104 + 9 + 9, 70 + 9 + 9 + 1000}));
}

TEST(UsageCaps, OnlyTheFirst400FilesInListingOrder) {
  TempDir tmp("velk-usage-cap");
  const fs::path project = tmp / ".claude" / "projects" / "p";
  for (int i = 0; i < 410; ++i)
    write_file(project / ("s" + std::to_string(i) + ".jsonl"),
               join({assistant("r" + std::to_string(i), "2025-03-01T10:00:00Z",
                               usage_of(static_cast<uint64_t>(i), 0, 0, 0))}));
  // Which 400 are read follows the folder's own listing order.
  uint64_t expected = 0;
  auto listed = usage::jsonl_in(project.string());
  ASSERT_EQ(listed.size(), 410u);
  for (size_t k = 0; k < 400; ++k) expected += std::stoull(fs::path(listed[k]).stem().string().substr(1));
  for (unsigned threads : {1u, 3u}) {
    auto got = usage::claude(tmp.path().string(), usage::threshold_of(kFrom), kFrom, kTo, threads);
    EXPECT_EQ(got, (usage::AgentUsage{"Claude Code", 400, 400, expected, 0, 0})) << threads;
  }
}

// Folders are listed on several threads, but the files read are still the
// first 400 modified since the threshold in listing order: projects, each
// one's transcripts then its sessions' subagents, and Codex's days, with
// older files among them and the cap falling inside a folder.
TEST(UsageCaps, TheFirst400InListingOrderWhateverTheThreadsThatList) {
  TempDir tmp("velk-usage-listing");
  const fs::path projects = tmp / ".claude" / "projects", sessions = tmp / ".codex" / "sessions";
  uint64_t state = 88172645463325252ull;
  auto next_id = [&] {  // distinct counts, so that a sum tells which files were read
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state >> 24;
  };
  std::map<std::string, uint64_t> ids;
  int made = 0;
  auto put = [&](const fs::path& path, bool codex) {
    const uint64_t id = next_id();
    ids[path.string()] = id;
    const std::string stamp = "2025-03-01T10:00:00Z";
    write_file(path, join({codex ? token_count(stamp, codex_usage(id, 0, 0, id), codex_usage(id, 0, 0, id))
                                 : assistant("r" + std::to_string(id), stamp, usage_of(id, 0, 0, 0))}));
    if (++made % 5 == 0) set_mtime_ms(path, kFrom - 1);
  };
  for (int p = 0; p < 30; ++p) {
    const fs::path project = projects / ("p" + std::to_string(p));
    for (int f = 0; f < 12; ++f) put(project / ("s" + std::to_string(f) + ".jsonl"), false);
    for (int f = 0; f < 2; ++f)
      for (int a = 0; a < 3; ++a)
        put(project / ("s" + std::to_string(f)) / "subagents" / ("agent-" + std::to_string(a) + ".jsonl"), false);
    write_file(project / "notes.txt", "");
  }
  for (int m = 1; m <= 3; ++m)
    for (int d = 1; d <= 12; ++d)
      for (int f = 0; f < 16; ++f)
        put(sessions / "2025" / fmt::format("{:02}", m) / fmt::format("{:02}", d) / fmt::format("rollout-{}.jsonl", f),
            true);

  // The order the files are to be taken in, from the folders' own listings.
  struct Taken {
    uint64_t sessions = 0, calls = 0, tokens = 0;
  };
  auto take = [&](Taken& t, const std::string& path, bool session) {
    if (t.calls == 400 || !usage::modified_since(path, usage::threshold_of(kFrom))) return;
    ++t.calls, t.tokens += ids.at(path), t.sessions += session;
  };
  Taken claude, codex;
  size_t claude_candidates = 0, codex_candidates = 0;
  for (auto& project : usage::jsonl_folders(projects.string())) {
    for (auto& path : usage::jsonl_in(project)) take(claude, path, true), ++claude_candidates;
    for (auto& session : usage::jsonl_folders(project))
      for (auto& path : usage::jsonl_in(session + "/subagents")) take(claude, path, false), ++claude_candidates;
  }
  for (auto& year : usage::jsonl_folders(sessions.string()))
    for (auto& month : usage::jsonl_folders(year))
      for (auto& day : usage::jsonl_folders(month))
        for (auto& path : usage::jsonl_in(day)) take(codex, path, true), ++codex_candidates;
  ASSERT_EQ(claude.calls, 400u);
  ASSERT_EQ(codex.calls, 400u);
  ASSERT_GT(claude_candidates * 4 / 5, 400u);  // the cap falls before the last folder
  ASSERT_GT(codex_candidates * 4 / 5, 400u);

  const auto threshold = usage::threshold_of(kFrom);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    EXPECT_EQ(usage::claude(tmp.path().string(), threshold, kFrom, kTo, threads),
              (usage::AgentUsage{"Claude Code", claude.sessions, 400, claude.tokens, 0, 0}))
        << threads;
    EXPECT_EQ(usage::codex(tmp.path().string(), threshold, kFrom, kTo, threads),
              (usage::AgentUsage{"Codex", 400, 400, codex.tokens, 0, 0}))
        << threads;
  }
}

// Each thread keeps its table of calls from the first agent's half to the
// second's, emptied in between; tables large enough to grow several times,
// with calls that several files share, give the same sums as one thread.
// Calls go into the tables some at a time: a call written twice in a file,
// once near its start and once at its end, counts once, with its first line.
TEST(UsageCaps, LargeTablesOfBothAgentsGiveTheirSums) {
  TempDir tmp("velk-usage-large");
  const fs::path project = tmp / ".claude" / "projects" / "p", day = tmp / ".codex" / "sessions" / "2025" / "03" / "01";
  const std::string stamp = "2025-03-01T10:00:00Z";
  const std::string prefix(40, 'k');  // long keys fill more than one block of keys
  constexpr int kFiles = 4, kCalls = 1500, kShared = 150;
  uint64_t claude_tokens = 0, claude_output = 0, codex_tokens = 0, codex_output = 0;
  for (int f = 0; f < kFiles; ++f) {
    std::vector<std::string> claude_lines, codex_lines;
    const std::string twice = prefix + "twice" + std::to_string(f);
    const std::string twice_event =
        token_count(stamp, codex_usage(7, 0, 3, 10), codex_usage(5'000'000 + static_cast<uint64_t>(f), 0, 0, 1));
    claude_tokens += 10, claude_output += 3, codex_tokens += 10, codex_output += 3;
    for (int c = 0; c < kCalls; ++c) {
      if (c == 5) {
        claude_lines.push_back(assistant(twice, stamp, usage_of(7, 3, 0, 0)));
        codex_lines.push_back(twice_event);
      }
      // The first kShared calls are in every file, their output largest in
      // the last file; Claude Code counts that line, Codex the first file's.
      const bool shared = c < kShared;
      const std::string key = prefix + (shared ? "s" + std::to_string(c) : std::to_string(f) + "-" + std::to_string(c));
      const uint64_t output = shared ? 10 + static_cast<uint64_t>(f) : 5, input = static_cast<uint64_t>(c) + 1;
      claude_lines.push_back(assistant(key, stamp, usage_of(input, output, 0, 0)));
      if (!shared || f == kFiles - 1) claude_tokens += input + output, claude_output += output;
      const uint64_t total = shared ? static_cast<uint64_t>(c) : static_cast<uint64_t>(f * kCalls + c);
      codex_lines.push_back(
          token_count(stamp, codex_usage(input, 0, 5, input + 5), codex_usage(total, 0, 0, total + 1'000'000)));
      if (!shared || f == 0) codex_tokens += input + 5, codex_output += 5;
    }
    claude_lines.push_back(assistant(twice, stamp, usage_of(900, 3, 0, 0)));
    codex_lines.push_back(twice_event);
    write_file(project / ("s" + std::to_string(f) + ".jsonl"), join(claude_lines));
    write_file(day / ("rollout-" + std::to_string(f) + ".jsonl"), join(codex_lines));
  }
  const uint64_t calls = kFiles * (kCalls - kShared + 1) + kShared;
  const std::vector<usage::AgentUsage> expected = {{"Claude Code", kFiles, calls, claude_tokens, 0, claude_output},
                                                   {"Codex", kFiles, calls, codex_tokens, 0, codex_output}};
  for (unsigned threads : {1u, 2u, 4u})
    EXPECT_EQ(usage::usage(tmp.path().string(), kFrom, kTo, threads), expected) << threads;
}

// A tie goes to the line read first, in listing order, however many threads
// read the files.
TEST(UsageCaps, TiesGoToTheFirstFileListedWhateverTheThreads) {
  TempDir tmp("velk-usage-ties");
  const fs::path project = tmp / ".claude" / "projects" / "p";
  for (int i = 0; i < 24; ++i)
    write_file(
        project / ("s" + std::to_string(i) + ".jsonl"),
        join({assistant("same", "2025-03-01T10:00:00Z", usage_of(static_cast<uint64_t>(100 + i), 5, 0, 0)),
              assistant("grows", "2025-03-01T10:00:00Z", usage_of(0, static_cast<uint64_t>(i == 7 ? 50 : i), 0, 0))}));
  const auto listed = usage::jsonl_in(project.string());
  const uint64_t first = std::stoull(fs::path(listed[0]).stem().string().substr(1));
  // "same": the first file's line; "grows": the largest output, in s7.
  const usage::AgentUsage expected{"Claude Code", first == 7 ? 1u : 2u, 2, 100 + first + 5 + 50, 0, 55};
  for (unsigned threads : {1u, 3u, 8u})
    EXPECT_EQ(usage::claude(tmp.path().string(), usage::threshold_of(kFrom), kFrom, kTo, threads), expected) << threads;
}

// A file that is long in the reading holds up no other: every other file is
// read while the first taken is still being read.
TEST(UsageFiles, ALongFileHoldsUpNoOther) {
  using namespace std::chrono_literals;
  for (unsigned threads : {2u, 3u, 8u}) {
    const size_t n = 40;
    std::vector<uint64_t> sizes(n, 100);
    std::mutex mu;
    std::condition_variable cv;
    size_t others = 0;
    std::optional<size_t> long_one;
    bool saw_all = false;
    std::vector<int> calls(n, 0);
    usage::each_file(sizes, threads, [&](size_t i, unsigned) {
      std::unique_lock lock(mu);
      ++calls[i];
      if (!long_one) {
        long_one = i;
        saw_all = cv.wait_for(lock, 10s, [&] { return others == n - 1; });
        return;
      }
      ++others;
      cv.notify_all();
    });
    EXPECT_TRUE(saw_all) << threads;
    EXPECT_EQ(calls, std::vector<int>(n, 1)) << threads;
  }
}

// A worker keeps what it reuses from file to file (its read buffer, its
// table of calls) without a lock: every call names a worker below the
// thread count, and no two calls at once name the same one. The first
// calls wait for one another, so that every thread is at work at once.
TEST(UsageFiles, NoTwoCallsAtOnceShareAWorker) {
  using namespace std::chrono_literals;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    const size_t n = 60;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> busy(threads, 0), calls(n, 0);
    std::vector<unsigned> first_workers;
    bool all_at_once = true, shared = false, beyond = false;
    usage::each_file(std::vector<uint64_t>(n, 100), threads, [&](size_t i, unsigned worker) {
      std::unique_lock lock(mu);
      ++calls[i];
      if (worker >= threads) {
        beyond = true;
        return;
      }
      if (busy[worker]++ > 0) shared = true;
      if (first_workers.size() < threads) {
        first_workers.push_back(worker);
        cv.notify_all();
        all_at_once &= cv.wait_for(lock, 10s, [&] { return first_workers.size() == threads; });
      }
      --busy[worker];
    });
    EXPECT_FALSE(beyond) << threads;
    EXPECT_FALSE(shared) << threads;
    EXPECT_TRUE(all_at_once) << threads;
    std::sort(first_workers.begin(), first_workers.end());
    std::vector<unsigned> every(threads);
    for (unsigned t = 0; t < threads; ++t) every[t] = t;
    EXPECT_EQ(first_workers, every) << threads;
    EXPECT_EQ(calls, std::vector<int>(n, 1)) << threads;
  }
}

// A failure on any thread (running out of memory) reaches the caller, once
// every thread has stopped, instead of ending the program.
TEST(UsageFiles, AFailureReachesTheCaller) {
  for (unsigned threads : {1u, 4u}) {
    auto each = [](size_t i, unsigned) {
      if (i == 5) throw std::runtime_error("file 5");
    };
    try {
      usage::each_file(std::vector<uint64_t>(50, 1), threads, each);
      ADD_FAILURE() << "nothing thrown with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "file 5");
    }
  }
}

// Files are read largest first, but a call written in two files still counts
// in the one listed first: here the smaller. For both agents, whatever the
// threads.
TEST(UsageCaps, ACallInTwoFilesCountsInTheFirstListedWhicheverIsReadFirst) {
  TempDir tmp("velk-usage-order");
  const fs::path project = tmp / ".claude" / "projects" / "p", day = tmp / ".codex" / "sessions" / "2025" / "03" / "01";
  for (const auto& folder : {project, day})
    for (const char* name : {"x.jsonl", "y.jsonl"}) write_file(folder / name, "");
  const std::string t = "2025-03-01T10:00:0";
  const std::string padding(20000, 'p');
  const std::string filler = R"({"type":"user","text":")" + padding + "\"}";

  // Claude Code: "same" ties on output; the large file's copy has other counts.
  const auto claude_files = usage::jsonl_in(project.string());
  ASSERT_EQ(claude_files.size(), 2u);
  write_file(claude_files[0], join({assistant("same", t + "1Z", usage_of(1, 5, 0, 0))}));
  write_file(claude_files[1], join({assistant("same", t + "2Z", usage_of(900, 5, 0, 0)),
                                    assistant("own", t + "3Z", usage_of(2, 3, 0, 0)), filler, filler}));
  // Codex: e is in both files, f only in the large one.
  const std::string e = token_count(t + "1Z", codex_usage(100, 50, 10, 110), codex_usage(100, 50, 10, 110));
  const std::string f = token_count(t + "2Z", codex_usage(7, 0, 1, 8), codex_usage(107, 50, 11, 118));
  const auto codex_files = usage::jsonl_in(day.string());
  ASSERT_EQ(codex_files.size(), 2u);
  write_file(codex_files[0], join({e}));
  write_file(codex_files[1], join({e, f, filler, filler}));

  const std::vector<usage::AgentUsage> expected = {{"Claude Code", 2, 2, 6 + 5, 0, 8}, {"Codex", 2, 2, 118, 50, 11}};
  for (unsigned threads : {1u, 2u, 4u})
    EXPECT_EQ(usage::usage(tmp.path().string(), kFrom, kTo, threads), expected) << threads;
}

TEST(UsageCaps, SumsSaturate) {
  TempDir tmp("velk-usage-max");
  const fs::path project = tmp / ".claude" / "projects" / "p";
  write_file(project / "s.jsonl", join({assistant("a", "2025-03-01T10:00:00Z", usage_of(0, kMax, kMax, 0)),
                                        assistant("b", "2025-03-01T10:00:01Z", usage_of(0, 3, 3, 0))}));
  auto got = usage::claude(tmp.path().string(), usage::threshold_of(kFrom), kFrom, kTo);
  EXPECT_EQ(got, (usage::AgentUsage{"Claude Code", 1, 2, kMax, kMax, kMax}));
}

TEST_F(UsageHome, CommandAnswersRecordsAsJson) {
  {
    ScopedHome scoped(home());
    auto got = usage::mac_agents_usage(kFrom, kTo);
    ASSERT_TRUE(got.ok()) << got.error();
    const nlohmann::ordered_json json = got.value();
    EXPECT_EQ(json.dump(), R"([{"agent":"Claude Code","sessions":2,"calls":5,"tokens":196,"cached":104,"output":70},)"
                           R"({"agent":"Codex","sessions":2,"calls":5,"tokens":354,"cached":70,"output":43}])");
  }
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("relative/home")}) {
    ScopedHome scoped(bad);
    auto got = usage::mac_agents_usage(kFrom, kTo);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "this Mac has no home folder set");
  }
}

}  // namespace
