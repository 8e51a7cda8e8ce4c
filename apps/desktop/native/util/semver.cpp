/*
 * Parses, prints and orders semantic versions. parse() cuts the text from the back, build first,
 * then pre-release, then the three numbers, and checks each piece before storing it. The ordering
 * relies on the form parse() enforces, above all on numeric identifiers without leading zeros.
 */
#include "util/semver.h"

#include <charconv>

namespace velk {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Accepts 0 but not 01. The digits are checked first, so from_chars can fail only on overflow, as
// with 18446744073709551616.
Result<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return Err{"invalid version number"};
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Err{"version number too large"};
  return v;
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b", and the callers' checks refuse the empty
// one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build goes first because it may contain a dash: in "1.0.0+a-b" a search for '-' would
  // otherwise find a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return Err{"invalid build metadata"};
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return Err{"invalid pre-release"};
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return Err{"invalid pre-release"};
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return Err{"a version has three numbers"};
  auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
  if (!ma.ok() || !mi.ok() || !pa.ok()) return Err{"invalid version number"};
  v.major = ma.value();
  v.minor = mi.value();
  v.patch = pa.value();
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A version without pre-release ranks above one with.
  if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
  if (pre.empty()) return std::strong_ordering::greater;
  if (o.pre.empty()) return std::strong_ordering::less;
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const bool an = all_digits(pre[i]), bn = all_digits(o.pre[i]);
    if (an && bn) {
      // Without leading zeros the longer number is the larger, so 10 ranks above 9 with no
      // conversion, and numbers too big for 64 bits still compare.
      if (pre[i].size() != o.pre[i].size()) return pre[i].size() <=> o.pre[i].size();
      if (auto c = pre[i].compare(o.pre[i]); c != 0) return c <=> 0;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
      // 1.0.0-alpha.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pre[i].compare(o.pre[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal, so the longer list wins: alpha comes before alpha.1.
  return pre.size() <=> o.pre.size();
}

}  // namespace velk
