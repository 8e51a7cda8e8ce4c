/*
 * Runs the networkQuality tool of macOS and turns its JSON report into speeds, latency and the
 * interface used. test makes sure that the program exists, runs it for at most 60 seconds and
 * hands the output to parse. parse needs only the download figure; the others fall back to a
 * second key, to zero or to null.
 */
#include "actions/network.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "actions/one_decimal.h"
#include "common/programs.h"
#include "platform/run.h"

namespace network {

namespace {

// JSON's numbers beyond a double's range (1e400) would fail the whole read:
// they become null, which is no number, so each key falls back on its own.
std::string without_overflowing_numbers(std::string_view in) {
  // Made once and kept. strtod_l needs it to read a point as the decimal sign whatever the
  // program's locale is. If it cannot be made, numbers are copied unchanged.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash, so that \" does not end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < in.size() && (std::string_view("0123456789+-.eE").find(in[j]) != std::string_view::npos)) ++j;
      const std::string token(in.substr(i, j - i));
      char* end = nullptr;
      const double v = c_locale ? strtod_l(token.c_str(), &end, c_locale) : 0;
      // "1e400" reads as infinity and becomes null. "1-2" is not read to its end, so it stays as
      // it is for the JSON parser to judge.
      out += (c_locale && end == token.c_str() + token.size() && std::isinf(v)) ? std::string("null") : token;
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// A missing key, another type and a number that is not finite all give nothing, so callers need a
// single fallback.
std::optional<double> number(const tk::Json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  const auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

using actions::one_decimal;

}  // namespace

void to_json(tk::Json& j, const Quality& q) {
  j = tk::Json::object();
  j["downloadMbps"] = q.download_mbps;
  j["uploadMbps"] = q.upload_mbps;
  j["responsiveness"] = q.responsiveness ? tk::Json(*q.responsiveness) : tk::Json(nullptr);
  j["idleLatencyMs"] = q.idle_latency_ms ? tk::Json(*q.idle_latency_ms) : tk::Json(nullptr);
  j["interface"] = q.interface ? tk::Json(*q.interface) : tk::Json(nullptr);
}

std::optional<Quality> parse(std::string_view text) {
  tk::Json report;
  try {
    report = tk::Json::parse(without_overflowing_numbers(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto dl = number(report, "dl_throughput");
  if (!dl) return std::nullopt;
  Quality q;
  // Bits per second to megabits: 250000000 / 1e6 = 250.
  q.download_mbps = one_decimal(*dl / 1e6);
  q.upload_mbps = one_decimal(number(report, "ul_throughput").value_or(0) / 1e6);
  // The general figure is preferred, and the one for downloads stands in when it is missing.
  auto resp = number(report, "responsiveness");
  if (!resp) resp = number(report, "dl_responsiveness");
  if (resp) q.responsiveness = std::round(*resp);
  auto rtt = number(report, "base_rtt");
  if (!rtt) rtt = number(report, "idle_latency_ms");
  if (rtt) q.idle_latency_ms = one_decimal(*rtt);
  if (report.is_object()) {
    const auto it = report.find("interface_name");
    if (it != report.end() && it->is_string()) q.interface = it->get<std::string>();
  }
  return q;
}

velk::Result<Quality> test() {
  using namespace std::chrono_literals;
  const std::string program = actions::programs::network_quality();
  struct stat st {};
  // Looked for first, so that a Mac without the tool gets its own message and not a failed run.
  if (::stat(program.c_str(), &st) != 0) return velk::Err{"This Mac has no internet test: it came with macOS 12."};
  auto ran = actions::run(program, {"-c"}, 60s);
  if (!ran) return velk::Err{ran.error()};
  // The test counts as finished when its output holds a download figure.
  auto q = parse(ran.value().out);
  if (!q) return velk::Err{"The internet test didn't finish: the Mac may be offline."};
  return *q;
}

}  // namespace network
