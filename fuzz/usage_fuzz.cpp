// Token usage lines: any text read as a Claude Code or a Codex line gives a
// call or nothing, and a usage value that the one-pass reading of flat
// objects takes reads the same through the general reading.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "agents/usage.h"
#include "agents/usage_scan.h"

namespace {

constexpr usage::scan::Names kNames = {"output_tokens", "total_tokens", "input_tokens", "cached_input_tokens"};

// The value with the first byte of each name written as an escape, when it
// is printable ASCII: a form that only the general reading takes. Values of
// a flat object are numbers, so every string in it is a name.
std::string escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] != '"') continue;
    in_string = !in_string;
    const unsigned char c = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
    if (in_string && c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  return out;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kAll[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  (void)usage::claude_line(s, kAll[0], kAll[1]);
  (void)usage::codex_line(s, kAll[0], kAll[1]);

  const auto flat = usage::scan::flat(s, 0, kNames);
  if (!flat) return 0;
  size_t start = 0;
  usage::scan::skip_space(s, start);
  size_t end = start;
  if (!usage::scan::value(s, end) || end != flat->end) fail("a flat value ends elsewhere than the JSON value");
  const std::string twin = escaped(s.substr(start, end - start));
  if (usage::scan::flat(twin, 0, kNames)) return 0;  // nothing could be escaped
  if (usage::scan::counts(twin, kNames) != flat->counts)
    fail("a flat value's counts differ from the general reading's");
  if (usage::scan::form(twin).view() != flat->form.view())
    fail("a flat value's form differs from the general reading's");
  return 0;
}
