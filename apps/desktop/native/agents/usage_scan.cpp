#include "agents/usage_scan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace usage::scan {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Which of `names` the name is; names.size() when none.
inline size_t slot_of(const Names& names, std::string_view name) {
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k].size() == name.size() && std::memcmp(names[k].data(), name.data(), name.size()) == 0) return k;
  return names.size();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; -1 when there are none.
template <class T>
long code_unit(const T& s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

template <class T>
bool literal(const T& s, size_t& i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (s[i + k] != word[k]) return false;
  i += word.size();
  return true;
}

// A number that from_chars finds out of a double's range: too large
// (refused, as the JSON reader does) or too small (read as 0).
bool too_large(std::string_view t) {
  size_t p = t[0] == '-' ? 1 : 0;
  long long int_digits = 0, lead_zeros = 0;
  bool seen = false;
  for (; p < t.size() && digit(t[p]); ++p) {
    if (t[p] != '0' || seen) seen = true, ++int_digits;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    bool nonzero = false;
    for (; p < t.size() && digit(t[p]); ++p) {
      if (!nonzero && t[p] == '0' && int_digits == 0)
        ++lead_zeros;
      else
        nonzero = true;
    }
    if (int_digits == 0 && !nonzero) return false;
  } else if (int_digits == 0) {
    return false;
  }
  long long exp = 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    const bool neg = p < t.size() && t[p] == '-';
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    for (; p < t.size() && digit(t[p]); ++p) exp = std::min<long long>(exp * 10 + (t[p] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  const long long magnitude = int_digits > 0 ? int_digits : -lead_zeros;
  return magnitude + exp > 0;
}

// Whether the number token t is one the JSON reader takes, and its value
// when written as a plain non-negative integer.
bool judge(std::string_view t, bool whole, bool neg, bool& plain, uint64_t& value) {
  plain = false;
  if (whole && !neg) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec == std::errc()) return plain = true, true;
  } else if (whole) {
    int64_t v;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return true;
  }
  double d;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  return r.ec != std::errc::result_out_of_range || !too_large(t);
}

// A number token too long to hold, s[p, end), written short as
// [-]0.DIGITSe<exponent> with the same value to the last bit a double can
// take: past its first thousand significant digits only whether any more
// are not zero matters to rounding, and that is kept as one digit 1.
template <class T>
std::string reduce_number(const T& s, size_t p, size_t end) {
  constexpr size_t kDigits = 1000;
  std::string out, digits;
  bool sticky = false, seen = false;
  long long int_digits = 0, lead_zeros = 0;
  auto add = [&](char c) {
    if (digits.size() < kDigits)
      digits += c;
    else if (c != '0')
      sticky = true;
  };
  if (s[p] == '-') out += '-', ++p;
  for (; p < end && digit(s[p]); ++p)
    if (s[p] != '0' || seen) seen = true, ++int_digits, add(s[p]);
  if (p < end && s[p] == '.') {
    for (++p; p < end && digit(s[p]); ++p) {
      if (!seen && s[p] == '0')
        ++lead_zeros;
      else
        seen = true, add(s[p]);
    }
  }
  long long exp = 0;
  if (p < end && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    const bool neg = p < end && s[p] == '-';
    if (p < end && (s[p] == '+' || s[p] == '-')) ++p;
    for (; p < end && digit(s[p]); ++p) exp = std::min<long long>(exp * 10 + (s[p] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  if (sticky) {
    digits += '1';
  } else {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  if (digits.empty()) return out + "0e0";
  const long long magnitude = int_digits > 0 ? int_digits : -lead_zeros;
  return out + "0." + digits + "e" + std::to_string(magnitude + exp);
}

}  // namespace

Window::Window(int fd, uint64_t offset, size_t length, size_t capacity)
    : fd_(fd),
      offset_(offset),
      length_(length),
      capacity_(std::max(capacity, kMinCapacity)),
      buf_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

void Window::load(size_t i) const {
  lo_ = i;
  n_ = std::min(capacity_, length_ - i);
  for (size_t got = 0; got < n_;) {
    const ssize_t r = ::pread(fd_, buf_.get() + got, n_ - got, static_cast<off_t>(offset_ + i + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failed_ = true;
      std::memset(buf_.get() + got, 0, n_ - got);
      break;
    }
    got += static_cast<size_t>(r);
  }
}

std::string_view piece(const Window& w, size_t k, size_t n, std::string& spare) {
  spare.clear();
  while (spare.size() < n) {
    const std::string_view a = w.avail(k + spare.size());
    if (a.empty()) break;
    spare.append(a.data(), std::min(a.size(), n - spare.size()));
  }
  return spare;
}

template <class T>
bool string(const T& s, size_t& i) {
  ++i;
  while (i < s.size()) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to a quote, a backslash or a control byte.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x1F);
    const std::string_view a = avail(s, i);
    const size_t base = i;
    while (i + 16 <= base + a.size()) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + (i - base)));
      // A control byte is one that min(x, 0x1F) leaves unchanged.
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(x, space), x));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    if (i >= s.size()) break;
#endif
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return ++i, true;
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    if (e == 'u') {
      const long u = code_unit(s, i + 2);
      if (u < 0) return false;
      i += 6;
      if (u >= 0xDC00 && u <= 0xDFFF) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
        const long low = code_unit(s, i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 6;
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

namespace {

template <class T>
inline __attribute__((always_inline)) bool number_at(const T& s, size_t& i, bool& plain, uint64_t& value) {
  const size_t start = i;
  const bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  uint64_t v = 0;  // of the integer part, read as it is scanned
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && digit(s[i])) {
    do {
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    } while (i < s.size() && digit(s[i]));
  } else {
    return false;
  }
  bool whole = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
    whole = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
    whole = false;
  }
  // Most numbers are short integers: 19 digits always fit in 64 bits, so
  // the reader takes them as they are.
  if (whole && i - start <= 19) {
    plain = !neg;
    if (plain) value = v;
    return true;
  }
  if (long_token(s, i - start)) {
    // Too long for a 64-bit integer, so read as a double.
    const std::string t = reduce_number(s, start, i);
    return judge(t, false, neg, plain, value);
  }
  std::string spare;
  return judge(piece(s, start, i - start, spare), whole, neg, plain, value);
}

}  // namespace

template <class T>
bool number(const T& s, size_t& i, bool& plain, uint64_t& value) {
  // Scanned with a copy of `i`, which the compiler keeps in a register: the
  // caller's may share memory with the bytes read.
  size_t at = i;
  const bool ok = number_at(s, at, plain, value);
  i = at;
  return ok;
}

namespace {

// The containers a value is in, one bit each (set: an object), so that a
// line of nothing but brackets costs an eighth of its length at most.
// The first 64 levels are held in place: most values are shallow, and
// this is made for each one read.
class Nesting {
 public:
  bool empty() const { return depth_ == 0; }
  bool object() const { return (word(depth_ - 1) >> ((depth_ - 1) % 64)) & 1; }
  void push(bool object) {
    if (depth_ >= 64 && (depth_ - 64) / 64 >= deeper_.size()) deeper_.push_back(0);
    uint64_t& w = word(depth_);
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    w = object ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }

 private:
  uint64_t& word(size_t level) { return level < 64 ? first_ : deeper_[(level - 64) / 64]; }
  uint64_t word(size_t level) const { return level < 64 ? first_ : deeper_[(level - 64) / 64]; }
  uint64_t first_ = 0;
  std::vector<uint64_t> deeper_;
  size_t depth_ = 0;
};

}  // namespace

template <class T>
bool value(const T& s, size_t& i) {
  Nesting open;  // the containers we are in
  for (;;) {
    if (i >= s.size()) return false;
    bool plain;
    uint64_t v;
    switch (s[i]) {
      case '{':
        ++i;
        skip_space(s, i);
        if (i < s.size() && s[i] == '}') {
          ++i;
          break;
        }
        open.push(true);
        if (i >= s.size() || s[i] != '"' || !string(s, i)) return false;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skip_space(s, i);
        continue;
      case '[':
        ++i;
        skip_space(s, i);
        if (i < s.size() && s[i] == ']') {
          ++i;
          break;
        }
        open.push(false);
        continue;
      case '"':
        if (!string(s, i)) return false;
        break;
      case 't':
        if (!literal(s, i, "true")) return false;
        break;
      case 'f':
        if (!literal(s, i, "false")) return false;
        break;
      case 'n':
        if (!literal(s, i, "null")) return false;
        break;
      default:
        if (!number(s, i, plain, v)) return false;
    }
    // A value is complete: close containers, or go on to the next member.
    for (;;) {
      if (open.empty()) return true;
      skip_space(s, i);
      if (i >= s.size()) return false;
      const char c = s[i];
      if (c == (open.object() ? '}' : ']')) {
        ++i;
        open.pop();
        continue;
      }
      if (c != ',') return false;
      ++i;
      skip_space(s, i);
      if (open.object()) {
        if (i >= s.size() || s[i] != '"' || !string(s, i)) return false;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skip_space(s, i);
      }
      break;
    }
  }
}

std::optional<std::string> text(std::string_view token) {
  size_t i = 0;
  if (token.empty() || token[0] != '"' || !string(token, i) || i != token.size()) return std::nullopt;
  std::string out;
  decode(token, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

template <class T>
bool counted(const T& s, size_t& i, const Names& names, std::array<uint64_t, 4>& out) {
  out = {};
  if (i >= s.size() || s[i] != '{') return value(s, i);
  return members(s, i, [&](std::string_view key, bool, size_t& at) {
    const size_t named = slot_of(names, key);
    if (named == names.size()) return scan::value(s, at);
    uint64_t& slot = out[named];
    slot = 0;
    if (at < s.size() && (s[at] == '-' || digit(s[at]))) {
      bool plain;
      uint64_t v = 0;
      if (!number(s, at, plain, v)) return false;
      if (plain) slot = v;
      return true;
    }
    return scan::value(s, at);
  });
}

template <class T>
std::array<uint64_t, 4> counts(const T& s, size_t i, const Names& names) {
  std::array<uint64_t, 4> out;
  counted(s, i, names, out);
  return out;
}

// BLAKE2b to 256 bits, fed in pieces.
class Hash {
 public:
  Hash() { crypto_generichash_init(&state_, nullptr, 0, 32); }
  void add(const void* p, size_t n) { crypto_generichash_update(&state_, static_cast<const unsigned char*>(p), n); }
  void add(char c) { add(&c, 1); }
  void into(Form& f, char tag) {
    f.bytes[0] = static_cast<unsigned char>(tag);
    crypto_generichash_final(&state_, f.bytes.data() + 1, 32);
    f.size = 33;
  }

 private:
  crypto_generichash_state state_;
};

namespace {

template <class T>
Form small_form(char tag, const T& v) {
  Form f;
  f.bytes[0] = static_cast<unsigned char>(tag);
  std::memcpy(f.bytes.data() + 1, &v, sizeof v);
  f.size = 1 + sizeof v;
  return f;
}

// A string token: its text when short, else the hash of its text.
Form string_form(std::string_view token) {
  Form f;
  std::string_view inner = token.substr(1, token.size() - 2);
  std::string decoded;
  if (inner.find('\\') != std::string_view::npos) {
    if (inner.size() > 6 * 32) {
      Hash h;
      decode(token, [&](const char* p, size_t n) { h.add(p, n); });
      h.into(f, 'S');
      return f;
    }
    decode(token, [&](const char* p, size_t n) { decoded.append(p, n); });
    inner = decoded;
  }
  if (inner.size() <= 32) {
    f.bytes[0] = 's';
    f.bytes[1] = static_cast<unsigned char>(inner.size());
    std::memcpy(f.bytes.data() + 2, inner.data(), inner.size());
    f.size = static_cast<unsigned char>(2 + inner.size());
    return f;
  }
  Hash h;
  h.add(inner.data(), inner.size());
  h.into(f, 'S');
  return f;
}

// A number token, of the kind a JSON reader gives it: an unsigned or signed
// 64-bit integer when written as an integer that fits, else a double.
Form number_form(std::string_view t) {
  const bool whole = t.find_first_of(".eE") == std::string_view::npos;
  if (whole && t[0] != '-') {
    uint64_t v;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return small_form('u', v);
  } else if (whole) {
    int64_t v;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return small_form('i', v);
  }
  double d = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), d).ec != std::errc())  // only too small: the value is JSON
    d = t[0] == '-' ? -0.0 : 0.0;
  return small_form('f', d);
}

struct Pending {
  Form key;  // objects only
  Form value;
};

struct Open {
  char kind;     // '{' or '['
  size_t first;  // its members' place in the pending list
  Form key;      // of the member being read
};

// A container's members are hashed many times over in a log of small
// objects: with SipHash to 128 bits, a fraction of BLAKE2b's cost, under a
// key drawn once per process, so that no text can be written to collide.
void keyed_hash(const char* p, size_t n, Form& f, char tag) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES> k;
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  f.bytes[0] = static_cast<unsigned char>(tag);
  crypto_shorthash_siphashx24(f.bytes.data() + 1, reinterpret_cast<const unsigned char*>(p), n, key.data());
  f.size = 1 + crypto_shorthash_siphashx24_BYTES;
}

// A container's bytes gathered for keyed_hash().
class Keyed {
 public:
  Keyed() { bytes_.clear(); }
  void add(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  void add(char c) { bytes_ += c; }
  void into(Form& f, char tag) { keyed_hash(bytes_.data(), bytes_.size(), f, tag); }

 private:
  static thread_local std::string bytes_;  // kept, so that most objects need no allocation
};
thread_local std::string Keyed::bytes_;

// The form of a container from its members, which it then drops.
Form close(const Open& o, std::vector<Pending>& pending) {
  const auto first = pending.begin() + static_cast<long>(o.first);
  Keyed h;
  h.add(o.kind);
  if (o.kind == '{') {
    auto before = [](const Pending& a, const Pending& b) { return a.key.view() < b.key.view(); };
    if (pending.end() - first <= 16) {
      // Most objects are small: sorted in place, where a stable sort would
      // ask for a buffer each time.
      for (auto it = first; it != pending.end(); ++it) {
        Pending p = *it;
        auto at = it;
        for (; at != first && before(p, *(at - 1)); --at) *at = *(at - 1);
        *at = p;
      }
    } else {
      std::stable_sort(first, pending.end(), before);
    }
    for (auto it = first; it != pending.end(); ++it) {
      if (it + 1 != pending.end() && (it + 1)->key.view() == it->key.view()) continue;  // the last one counts
      h.add(it->key.bytes.data(), it->key.size);
      h.add(it->value.bytes.data(), it->value.size);
    }
  } else {
    for (auto it = first; it != pending.end(); ++it) h.add(it->value.bytes.data(), it->value.size);
  }
  pending.erase(first, pending.end());
  Form f;
  h.into(f, o.kind == '{' ? 'O' : 'A');
  return f;
}

}  // namespace

namespace {

struct FlatMember {
  std::string_view name;
  uint64_t value;
};
using FlatMembers = std::array<FlatMember, 16>;

// The members of the object at s[at] when it is flat and small, as most
// usage values are: at most 16, each a name of at most 32 bytes written
// without escapes and a plain integer. Gives the place past the object, or
// npos for any other value, which is then left to the general reading.
size_t flat_members(std::string_view s, size_t at, FlatMembers& m, size_t& n) {
  constexpr size_t kNo = std::string_view::npos;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + at;
  auto spaces = [&] {
    while (p < end && space(*p)) ++p;
  };
  n = 0;
  spaces();
  if (p == end || *p != '{') return kNo;
  ++p;
  for (;;) {
    spaces();
    if (n == m.size() || p == end || *p != '"') return kNo;
    // The name: at most 32 bytes, written without escapes.
    size_t i = static_cast<size_t>(p - begin);
    if (!string(s, i)) return kNo;
    const char* const name = p + 1;
    const size_t name_size = i - static_cast<size_t>(name - begin) - 1;
    if (name_size > 32 || std::memchr(name, '\\', name_size) != nullptr) return kNo;
    p = begin + i;
    spaces();
    if (p == end || *p != ':') return kNo;
    ++p;
    spaces();
    // Most counts are 1 to 19 digits with no leading zero, which always
    // fit; any other number is judged by the general reading.
    const char* const digits = p;
    uint64_t v = 0;
    while (p < end && digit(*p) && p - digits < 20) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    const auto count = static_cast<size_t>(p - digits);
    if (count == 0 || count > 19 || (count > 1 && *digits == '0') ||
        (p < end && (*p == '.' || *p == 'e' || *p == 'E' || digit(*p)))) {
      size_t i = static_cast<size_t>(digits - begin);
      bool plain = false;
      if (i >= s.size() || (s[i] != '-' && !digit(s[i])) || !number(s, i, plain, v) || !plain) return kNo;
      p = begin + i;
    }
    m[n++] = {{name, name_size}, v};
    spaces();
    if (p < end && *p == '}') return static_cast<size_t>(p - begin) + 1;
    if (p == end || *p != ',') return kNo;
    ++p;
  }
}

// The form of a flat object from its members, which it sorts: the same
// bytes as close() gives for it, hashed in one piece. A member's name form
// is 's', its length and its bytes, so the names' forms sort by length,
// then by bytes.
Form flat_form(FlatMembers& m, size_t n) {
  auto before = [](const FlatMember& a, const FlatMember& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  };
  for (size_t a = 1; a < n; ++a) {
    const FlatMember e = m[a];
    size_t b = a;
    for (; b > 0 && before(e, m[b - 1]); --b) m[b] = m[b - 1];
    m[b] = e;
  }
  char bytes[1 + 16 * (2 + 32 + 1 + sizeof(uint64_t))];
  size_t used = 0;
  bytes[used++] = '{';
  for (size_t a = 0; a < n; ++a) {
    if (a + 1 < n && m[a + 1].name == m[a].name) continue;  // the last one counts
    bytes[used++] = 's';
    bytes[used++] = static_cast<char>(m[a].name.size());
    std::memcpy(bytes + used, m[a].name.data(), m[a].name.size());
    used += m[a].name.size();
    bytes[used++] = 'u';
    std::memcpy(bytes + used, &m[a].value, sizeof m[a].value);
    used += sizeof m[a].value;
  }
  Form f;
  keyed_hash(bytes, used, f, 'O');
  return f;
}

}  // namespace

std::optional<Flat> flat(std::string_view s, size_t at, const Names& names) {
  FlatMembers m;
  size_t n;
  Flat out;
  out.end = flat_members(s, at, m, n);
  if (out.end == std::string_view::npos) return std::nullopt;
  for (size_t k = 0; k < n; ++k) {  // in the order written: the last of a name counts
    const size_t slot = slot_of(names, m[k].name);
    if (slot < names.size()) out.counts[slot] = m[k].value;
  }
  out.form = flat_form(m, n);
  return out;
}

template <class T>
Form digest(const T& s, size_t at, size_t end) {
  Hash h;
  while (at < end) {
    std::string_view a = avail(s, at);
    if (a.empty()) break;
    a = a.substr(0, end - at);
    h.add(a.data(), a.size());
    at += a.size();
  }
  Form f;
  h.into(f, 'R');
  return f;
}

template <class T>
Form form(const T& s, size_t at, size_t end) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    FlatMembers m;
    size_t n;
    if (flat_members(s, at, m, n) != std::string_view::npos) return flat_form(m, n);
  }
  thread_local std::vector<Pending> pending;
  thread_local std::vector<Open> open;
  pending.clear();
  open.clear();
  size_t i = at;
  skip_space(s, i);
  std::string spare;
  // A string token of a window too long to copy is hashed as it is decoded,
  // as a long text is; one that may decode short is copied.
  auto string_at = [&](size_t k) {
    if (long_token(s, i - k) && i - k > 6 * 32 + 2) {
      Hash h;
      decode(s, k, i, [&](const char* p, size_t n) { h.add(p, n); });
      Form f;
      h.into(f, 'S');
      return f;
    }
    return string_form(piece(s, k, i - k, spare));
  };
  auto read_key = [&]() {
    const size_t k = i;
    string(s, i);
    open.back().key = string_at(k);
    skip_space(s, i);
    ++i;  // ':'
    skip_space(s, i);
  };
  for (;;) {
    if (pending.size() + open.size() > kDigestMembers) {
      const Form f = digest(s, at, end);
      pending.clear();
      open.clear();
      return f;
    }
    Form f;
    const char c = s[i];
    if (c == '{' || c == '[') {
      ++i;
      skip_space(s, i);
      if (s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        f = close({c, pending.size(), {}}, pending);
      } else {
        open.push_back({c, pending.size(), {}});
        if (c == '{') read_key();
        continue;
      }
    } else if (c == '"') {
      const size_t k = i;
      string(s, i);
      f = string_at(k);
    } else if (c == 't' || c == 'f' || c == 'n') {
      i += c == 'f' ? 5 : 4;
      f.bytes[0] = static_cast<unsigned char>(c == 't' ? 'T' : c == 'f' ? 'F' : 'n');
      f.size = 1;
    } else {
      const size_t k = i;
      bool plain;
      uint64_t v;
      number(s, i, plain, v);
      if (plain)  // read already, as number_form() would
        f = small_form('u', v);
      else
        f = long_token(s, i - k) ? number_form(reduce_number(s, k, i)) : number_form(piece(s, k, i - k, spare));
    }
    // A value is complete: hand it to its container, closing those that end.
    for (;;) {
      if (open.empty()) return f;
      pending.push_back({open.back().key, f});
      skip_space(s, i);
      if (s[i] == ',') {
        ++i;
        skip_space(s, i);
        if (open.back().kind == '{') read_key();
        break;
      }
      ++i;  // the closing bracket
      f = close(open.back(), pending);
      open.pop_back();
    }
  }
}

#define USAGE_SCAN_FOR(T)                                                              \
  template bool string<T>(const T&, size_t&);                                          \
  template bool number<T>(const T&, size_t&, bool&, uint64_t&);                        \
  template bool value<T>(const T&, size_t&);                                           \
  template std::array<uint64_t, 4> counts<T>(const T&, size_t, const Names&);          \
  template bool counted<T>(const T&, size_t&, const Names&, std::array<uint64_t, 4>&); \
  template Form form<T>(const T&, size_t, size_t);                                     \
  template Form digest<T>(const T&, size_t, size_t);
USAGE_SCAN_FOR(std::string_view)
USAGE_SCAN_FOR(Window)
#undef USAGE_SCAN_FOR

}  // namespace usage::scan
