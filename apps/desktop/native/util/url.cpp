/*
 * Parses absolute URLs into a normalized Url and writes them back as text. parse cleans the input,
 * reads the scheme, cuts off fragment and query, and then treats what is left by kind of scheme:
 * "file", other special schemes, schemes with "//", a plain path, or an opaque path. The scheme
 * has to be stored before the authority is read, since the port is compared with the scheme's
 * default. Components are percent-encoded as they are stored, so href only joins them. The first
 * failing part ends the parse with an error, and the partly filled Url is dropped.
 */
#include "util/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/uidna.h>

#include "util/text.h"

namespace velk::url {
namespace {

Err fail(std::string_view reason) { return Err{"invalid URL: " + std::string(reason)}; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  // Bytes of non-ASCII characters are encoded in every set. '%' is in none of them, so escapes
  // already in the input stay as they are and are not encoded twice.
  if (c < 0x20 || c > 0x7E) return true;
  const auto any_of = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::kC0Control: return false;
    case EncodeSet::kFragment: return any_of(" \"<>`");
    case EncodeSet::kQuery: return any_of(" \"#<>");
    case EncodeSet::kSpecialQuery: return any_of(" \"#<>'");
    case EncodeSet::kPath: return any_of(" \"#<>?^`{}");
    case EncodeSet::kUserinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// The input is valid UTF-8 by now, so encoding byte by byte is encoding the
// UTF-8 of each code point.
std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // In a path "a b" becomes "a%20b", and the two bytes of U+00E9 become "%C3%A9".
    if (must_encode(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" and schemes that are not special have no default, so parse_port keeps whatever port
  // they are given.
  return std::nullopt;
}

bool is_forbidden_host_char(char c) {
  // The length is passed explicitly because the list begins with a NUL, at which a plain C string
  // would end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv4 ----

// One dotted part: decimal, 0x-hex or 0-octal. Saturates above 2^32, which is
// out of range for every part anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x7f" reads as 127 and "010" as 8. A bare "0x" leaves no digits and counts as 0, while "08"
  // is refused because 8 is no octal digit. A single "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t n = 0;
  for (const char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // The cap keeps the product small enough for 64 bits however many digits follow, and still
    // lies above the largest limit parse_ipv4 compares with, 2^32.
    n = std::min<uint64_t>(n * radix + d, uint64_t{1} << 33);
  }
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The extra step at i == s.size() emits the last part, so the result holds at least one part,
    // even for empty text, and callers may use back().
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored, as in "1.2.3.4.".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where the number is malformed: "a.08" is sent to parse_ipv4 and
  // refused there instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("bad IPv4 address");
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail("bad IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("bad IPv4 address");
  // The last number fills all bytes the earlier ones leave, so its limit grows as parts get fewer:
  // 2^8 with four parts, 2^32 with one. "127.1" has two parts, so 1 is checked against 2^24 and
  // the address becomes 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return fail("bad IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0, p = 0;
  // Index of the first piece after "::". The "::" itself uses up one zero piece, which is why
  // `piece` is raised before it is stored.
  std::optional<size_t> compress;
  // Reading past the end gives NUL, which is neither a digit nor a separator, so the checks below
  // need no bounds test of their own.
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (p < s.size()) {
        if (numbers_seen > 0) {
          if (s[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int v = -1;
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          if (v == 0) return std::nullopt;  // no leading zeros
          v = v < 0 ? d : v * 10 + d;
          if (v > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the second colon is still ahead at this
      // point, so that form passes.
      if (p == s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end of the address. For "1::2" the 2 was stored at index
    // 2, compress is 2 and piece is 3, so one swap puts it at index 7 and leaves zeros between.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one colon has been written already, so one more completes the "::".
      // At the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (address[i] >> shift) & 0xF;
      // Leading zeros are left out, but the last digit is always written so that a zero piece
      // shows as "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ----

bool needs_idna(std::string_view domain) {
  for (const char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (size_t start = 0; start <= domain.size();) {
    const size_t dot = std::min(domain.find('.', start), domain.size());
    // Labels that are already encoded also go through IDNA, in upper or lower case, so that their
    // content is checked and not just copied.
    if (iequals(domain.substr(start, std::min<size_t>(4, dot - start)), "xn--")) return true;
    start = dot + 1;
  }
  return false;
}

// UTS #46 ToASCII as the URL Standard asks (non-transitional, joiner checks
// on, hyphen, STD3 and DNS length checks off) and as browsers do it: the bidi
// rule is not applied.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names need only lower-casing and do not depend on ICU.
  if (!needs_idna(domain)) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened once and kept for the life of the process. `status` is passed only on that first call;
  // a failed open leaves the pointer null for later calls too.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
  if (idna == nullptr) return fail("IDNA is not available");
  // These errors belong to the length, hyphen and empty-label checks that are meant to be off; any
  // other error bit refuses the domain.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(std::max<size_t>(domain.size() * 4 + 64, 256), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed, so the second attempt gets a buffer of that size.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("bad international domain");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return fail("bad international domain");
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The size test comes first because a lone "[" has no inside to take.
    if (input.size() < 2 || input.back() != ']') return fail("bad IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("bad IPv6 address");
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (const char c : input)
      if (is_forbidden_host_char(c)) return fail("forbidden character in host");
    return percent_encode(input, EncodeSet::kC0Control);
  }
  // Decoding replaces invalid UTF-8, which IDNA then refuses.
  auto ascii = domain_to_ascii(text::percent_decode(input));
  if (!ascii) return Err{ascii.error()};
  std::string domain = std::move(ascii).value();
  if (domain.empty()) return fail("empty host");
  // Checked after decoding and mapping, since either can bring out such a character: "a%2Fb" holds
  // a '/' only once decoded.
  for (const char c : domain)
    if (is_forbidden_domain_char(c)) return fail("forbidden character in host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

Result<std::optional<uint16_t>> parse_port(std::string_view s, std::string_view scheme) {
  if (s.empty()) return std::optional<uint16_t>{};
  uint32_t port = 0;
  for (const char c : s) {
    if (!is_digit(c)) return fail("bad port");
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps `port` from overflowing on long input, while leading zeros
    // are harmless: "00080" is 80.
    if (port > 65535) return fail("port out of range");
  }
  if (port == default_port(scheme)) return std::optional<uint16_t>{};
  return std::optional<uint16_t>{static_cast<uint16_t>(port)};
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// `p` is what follows the host up to '?' or '#' (or the whole hierarchical
// path of a URL without one); it is empty or begins with a separator, except
// for "file:" URLs whose path follows the scheme directly.
std::string parse_path(std::string_view p, bool special) {
  const auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!special && p.empty()) return "";
  // The leading separator is removed because each segment gets its own '/' on output. An empty
  // path of a special URL still yields one empty segment and becomes "/".
  if (!p.empty() && is_sep(p.front())) p.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && !is_sep(p[i])) continue;
    const bool last = i == p.size();
    std::string segment = percent_encode(p.substr(start, i - start), EncodeSet::kPath);
    start = i + 1;
    // "/a/./b/../c" ends as "/a/c". A ".." with nothing left to remove is ignored, so the path
    // cannot climb above its root.
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a folder, and the empty segment keeps its final slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
  }
  std::string out;
  for (const auto& s : segments) out += '/' + s;
  return out;
}

std::string parse_opaque_path(std::string_view p, bool followed_by_query_or_fragment) {
  std::string out = percent_encode(p, EncodeSet::kC0Control);
  // A space right before '?' or '#' is encoded so that dropping the query or
  // fragment later cannot leave a path that ends in a space.
  if (followed_by_query_or_fragment && !out.empty() && out.back() == ' ') out.replace(out.size() - 1, 1, "%20");
  return out;
}

// Input cleaning: C0 controls and spaces trimmed at both ends, tabs and
// newlines dropped anywhere, invalid UTF-8 replaced.
std::string clean(std::string_view raw) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // Replacement comes after the dropping, which can bring bytes together that were apart; the
  // encoders rely on the final text being valid UTF-8.
  return text::utf8_lossy(out);
}

// Parses "[userinfo@]host[:port]" into `url`.
Result<void> parse_authority(std::string_view auth, bool special, Url& url) {
  std::string_view host_port = auth;
  // The last '@' ends the userinfo, and earlier ones belong to it: "u@x@h" has host "h" and
  // username "u%40x".
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = auth.substr(0, at);
    host_port = auth.substr(at + 1);
    if (host_port.empty()) return fail("missing host");
    // Only the first colon separates, so "a:b:c" gives username "a" and password "b%3Ac".
    const size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
    // Colons inside brackets belong to an IPv6 address, so in "[::1]:8080" only the one after ']'
    // starts the port.
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host = host_port.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) return fail("missing host");
  auto parsed_host = parse_host(host, special);
  if (!parsed_host) return Err{parsed_host.error()};
  url.host = std::move(parsed_host).value();
  if (colon != std::string_view::npos) {
    auto port = parse_port(host_port.substr(colon + 1), url.scheme);
    if (!port) return Err{port.error()};
    url.port = port.value();
  }
  return ok();
}

}  // namespace

Result<Url> parse(std::string_view input) {
  const std::string in = clean(input);
  Url url;

  size_t i = 0;
  while (i < in.size() &&
         (is_alpha(in[i]) || (i > 0 && (is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))))
    ++i;
  if (i == 0 || i == in.size() || in[i] != ':') return fail("no scheme");
  for (size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(in).substr(i + 1);

  // The query and fragment end the URL whatever came before them.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
  // Searched only before '#', because a '?' inside the fragment starts no query.
  const size_t question = rest.substr(0, hash).find('?');
  if (question != std::string_view::npos)
    url.query = percent_encode(rest.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1),
                               special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  // A position not found is npos, the largest value, so the smaller of the two is the first
  // delimiter present, or the whole rest if there is neither.
  rest = rest.substr(0, std::min(question, hash));

  const auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  const auto authority_end = [&](std::string_view s) {
    size_t end = 0;
    while (end < s.size() && !is_sep(s[end])) ++end;
    return end;
  };

  if (url.scheme == "file") {
    url.host = "";
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      const size_t end = authority_end(rest);
      if (end > 0) {
        // A file host has no userinfo or port: the whole text goes to parse_host, which refuses
        // '@' and ':' outside brackets. "localhost" is stored as the empty host.
        auto host = parse_host(rest.substr(0, end), true);
        if (!host) return Err{host.error()};
        if (host.value() != "localhost") url.host = std::move(host).value();
      }
      rest.remove_prefix(end);
    }
    url.path = parse_path(rest, true);
  } else if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    const size_t end = authority_end(rest);
    VELK_TRY(parse_authority(rest.substr(0, end), true, url));
    url.path = parse_path(rest.substr(end), true);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = authority_end(rest);
    VELK_TRY(parse_authority(rest.substr(0, end), false, url));
    url.path = parse_path(rest.substr(end), false);
  } else if (rest.starts_with("/")) {
    url.path = parse_path(rest, false);
  } else {
    // A present but empty query or fragment counts too, since href still writes its '?' or '#'
    // after the path.
    url.path = parse_opaque_path(rest, url.query || url.fragment);
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += origin_host_port();
  } else if (path.starts_with("//")) {
    // Without "/." the first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin_host_port() const {
  if (!host) return "";
  // IPv6 hosts are stored with their brackets, so the port can simply follow a colon.
  return port ? *host + ":" + std::to_string(*port) : *host;
}

}  // namespace velk::url
