// Linux has no system data detector: phone numbers come from libphonenumber,
// links from our URL parser, the language from CLD2. Dates, addresses and
// transit information are never found here.
#include "platform/data_detector.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "platform/linux/data_detector_world.h"
#include "platform/linux/detector_libraries.h"
#include "util/text.h"
#include "util/url.h"

namespace platform {

world::DetectorScriptState& world::detector_script() {
  static auto* s = new DetectorScriptState;
  return *s;
}

namespace {

// ---- Text positions ----

// The scalar value at s[i] of valid UTF-8, and its length in bytes.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  const char32_t c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Turns byte offsets of valid UTF-8 into UTF-16 offsets; offsets must be
// asked for in rising order.
class Utf16Offsets {
 public:
  explicit Utf16Offsets(std::string_view text) : text_(text) {}
  uint64_t at(size_t byte) {
    for (; byte_ < byte && byte_ < text_.size(); ++byte_) {
      const auto c = static_cast<unsigned char>(text_[byte_]);
      if ((c & 0xC0) != 0x80) units_ += c >= 0xF0 ? 2 : 1;
    }
    return units_;
  }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  uint64_t units_ = 0;
};

struct Span {
  size_t begin = 0, end = 0;  // bytes
  DetectorMatch match;
};

// ---- Links ----

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Where a link that starts at `begin` ends: at white space, at a character
// that never stands in a written link, or at CJK punctuation.
size_t link_end(std::string_view text, size_t begin) {
  size_t i = begin;
  while (i < text.size()) {
    size_t len = 0;
    const char32_t c = decode(text, i, len);
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '`') break;
    if (velk::text::is_white_space(c) || (c >= 0x80 && c <= 0x9F)) break;
    if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) break;
    i += len;
  }
  return i;
}

// Drops what ends a sentence rather than the link: trailing punctuation, and
// closing brackets that the link itself did not open.
std::string_view trim_link_tail(std::string_view s) {
  while (!s.empty()) {
    const char c = s.back();
    if (std::string_view(".,:;!?'*").find(c) != std::string_view::npos) {
      s.remove_suffix(1);
      continue;
    }
    const char open = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : 0;
    if (open != 0 && std::count(s.begin(), s.end(), open) < std::count(s.begin(), s.end(), c)) {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  return s;
}

std::optional<std::string> absolute_link(std::string written) {
  auto parsed = velk::url::parse(written);
  if (!parsed.ok() || !parsed.value().host || parsed.value().host->empty()) return std::nullopt;
  return parsed.value().href();
}

bool email_local_char(unsigned char c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool email_domain_char(unsigned char c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// The e-mail address around the "@" at `at`, as a mailto link.
std::optional<Span> email_at(std::string_view text, size_t at, size_t not_before) {
  size_t begin = at;
  while (begin > not_before && email_local_char(static_cast<unsigned char>(text[begin - 1]))) --begin;
  while (begin < at && text[begin] == '.') ++begin;
  size_t end = at + 1;
  while (end < text.size() && email_domain_char(static_cast<unsigned char>(text[end]))) ++end;
  while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  if (begin == at || end == at + 1) return std::nullopt;
  const std::string_view domain = text.substr(at + 1, end - at - 1);
  const size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || domain.find("..") != std::string_view::npos || domain.front() == '.')
    return std::nullopt;
  const std::string_view tld = domain.substr(dot + 1);
  if (tld.size() < 2 ||
      !std::all_of(tld.begin(), tld.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
    return std::nullopt;
  auto url = velk::url::parse("mailto:" + std::string(text.substr(begin, end - begin)));
  if (!url.ok()) return std::nullopt;
  Span span{begin, end, {}};
  span.match.type = kMatchLink;
  span.match.url = url.value().href();
  return span;
}

// Written links: "http://", "https://" and "www." at the start of a word, and
// e-mail addresses.
std::vector<Span> find_links(std::string_view text) {
  std::vector<Span> links;
  size_t i = 0, taken = 0;  // `taken`: the end of the last link found
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool word_start = i == 0 || !(ascii_alnum(static_cast<unsigned char>(text[i - 1])) ||
                                        std::string_view("._-+%@/:~").find(text[i - 1]) != std::string_view::npos);
    const std::string_view rest = text.substr(i);
    const bool scheme = starts_with_ascii_ci(rest, "http://") || starts_with_ascii_ci(rest, "https://");
    if (word_start && (scheme || starts_with_ascii_ci(rest, "www."))) {
      const std::string_view written = trim_link_tail(text.substr(i, link_end(text, i) - i));
      // "www." alone, or "www.example", is not yet a link.
      const std::string_view after_www = scheme || written.size() < 4 ? "" : written.substr(4);
      const size_t dot = after_www.find('.');
      const bool named = scheme || (dot != std::string_view::npos && dot > 0 && dot + 1 < after_www.size());
      auto url = named ? absolute_link(scheme ? std::string(written) : "http://" + std::string(written)) : std::nullopt;
      if (url) {
        Span span{i, i + written.size(), {}};
        span.match.type = kMatchLink;
        span.match.url = std::move(url);
        links.push_back(std::move(span));
        i = taken = i + written.size();
        continue;
      }
    }
    if (c == '@') {
      if (auto email = email_at(text, i, taken)) {
        i = taken = email->end;
        links.push_back(std::move(*email));
        continue;
      }
    }
    ++i;
  }
  return links;
}

// ---- Phone numbers ----

// The region whose national numbers count: the country of the locale that
// LC_ALL, LC_TELEPHONE or LANG names; without one, only numbers written with
// their country code are found.
std::string phone_region() {
  for (const char* name : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) continue;
    std::string_view locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    const size_t underscore = locale.find('_');
    if (underscore == std::string_view::npos || locale.size() != underscore + 3) return "ZZ";
    std::string region(locale.substr(underscore + 1));
    for (char& ch : region) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (ch < 'A' || ch > 'Z') return "ZZ";
    }
    return region;
  }
  return "ZZ";
}

// Nothing when the library cannot be loaded.
std::optional<std::vector<Span>> find_phone_numbers(std::string_view text) {
  auto found = detector_libraries::phone_numbers(text, phone_region());
  if (!found) return std::nullopt;
  std::vector<Span> numbers;
  for (auto& number : *found) {
    // Positions are byte offsets into the UTF-8 text.
    const size_t begin = number.start;
    if (number.raw.empty() || begin > text.size() || text.substr(begin, number.raw.size()) != number.raw) continue;
    Span span{begin, begin + number.raw.size(), {}};
    span.match.type = kMatchPhoneNumber;
    span.match.phone_number = std::move(number.raw);
    numbers.push_back(std::move(span));
  }
  return numbers;
}

// ---- Language ----

// CLD2 stops at code points that are not fit for interchange (most control
// characters, non-characters); white space in their place keeps the rest.
std::string fit_for_interchange(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = decode(text, i, len);
    const bool unfit = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F) ||
                       (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (unfit)
      out.append(len, ' ');
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// CLD2's codes where the system's tags differ; its pseudo-languages ("xx-…"
// scripts, "zz…") and "un" are undetermined.
std::string system_tag(std::string_view code) {
  if (code.empty() || code == "un" || code.substr(0, 3) == "xx-" || code.substr(0, 2) == "zz") return "und";
  if (code == "zh") return "zh-Hans";
  if (code == "iw") return "he";
  if (code == "no") return "nb";
  if (code == "jw") return "jv";
  return std::string(code);
}

// Nothing when the library cannot be loaded.
std::optional<std::string> cld2_language(std::string_view text) {
  const std::string clean = fit_for_interchange(text);
  if (clean.size() > static_cast<size_t>(INT_MAX)) return "und";
  auto code = detector_libraries::language(clean);
  if (!code) return std::nullopt;
  return system_tag(*code);
}

}  // namespace

std::optional<std::vector<DetectorMatch>> detect_data(std::string_view text) {
  {
    auto& s = world::detector_script();
    std::lock_guard lock(s.mu);
    if (s.script) {
      ++s.calls.detector;
      s.calls.texts.emplace_back(text);
      return s.script->matches;
    }
  }
  auto found = find_phone_numbers(text);
  if (!found) return std::nullopt;
  std::vector<Span> links = find_links(text), phones = std::move(*found);
  // A number inside a link is part of the link.
  std::erase_if(phones, [&](const Span& p) {
    return std::any_of(links.begin(), links.end(), [&](const Span& l) { return p.begin < l.end && l.begin < p.end; });
  });
  std::vector<Span> spans = std::move(links);
  spans.insert(spans.end(), std::make_move_iterator(phones.begin()), std::make_move_iterator(phones.end()));
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::vector<DetectorMatch> matches;
  matches.reserve(spans.size());
  Utf16Offsets offsets(text);
  for (auto& span : spans) {
    span.match.location = offsets.at(span.begin);
    // Spans are sorted by start only; count the end from the start so the
    // offsets are still asked for in rising order.
    span.match.length = Utf16Offsets(text.substr(span.begin)).at(span.end - span.begin);
    matches.push_back(std::move(span.match));
  }
  return matches;
}

std::optional<std::string> dominant_language(std::string_view text) {
  {
    auto& s = world::detector_script();
    std::lock_guard lock(s.mu);
    if (s.script) {
      ++s.calls.tagger;
      s.calls.texts.emplace_back(text);
      return s.script->language;
    }
  }
  return cld2_language(text);
}

}  // namespace platform
