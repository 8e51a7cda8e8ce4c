#pragma once
// A strict JSON scanner for the few values the usage reader looks at: it
// checks a text is JSON without building anything, and reads the members of
// a flat object of counts. Accepts exactly what nlohmann's reader accepts:
// RFC 8259, lone surrogate escapes refused, a number too large for a double
// refused.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace usage::scan {

// A line too long to hold, read through a window onto the file it is in:
// its bytes are fetched when first looked at, so memory stays at the
// window's capacity whatever the line's length. A read that fails reads as
// NUL bytes, which no value accepts, and is reported by failed().
class Window {
 public:
  Window(int fd, uint64_t offset, size_t length, size_t capacity);
  size_t size() const { return length_; }
  char operator[](size_t i) const {
    if (i - lo_ >= n_) {
      if (i >= length_) return 0;
      load(i);
    }
    return buf_[i - lo_];
  }
  // The bytes from i on that are at hand: at least kReach, or up to the end.
  std::string_view avail(size_t i) const {
    if (i >= length_) return {};
    if (i - lo_ >= n_ || (lo_ + n_ - i < kReach && lo_ + n_ < length_)) load(i);
    return {buf_.get() + (i - lo_), lo_ + n_ - i};
  }
  // Tokens longer than this are read in pieces, never copied whole.
  size_t token_cap() const { return capacity_ / 4; }
  bool failed() const { return failed_; }

  static constexpr size_t kReach = 64;
  static constexpr size_t kMinCapacity = 256;

 private:
  void load(size_t i) const;
  int fd_;
  uint64_t offset_;
  size_t length_, capacity_;
  std::unique_ptr<char[]> buf_;
  mutable size_t lo_ = 0, n_ = 0;
  mutable bool failed_ = false;
};

// What the scanner needs of a text, for a line held whole and for a window.
inline std::string_view avail(std::string_view s, size_t i) { return s.substr(i); }
inline std::string_view avail(const Window& w, size_t i) { return w.avail(i); }
inline bool long_token(std::string_view, size_t) { return false; }
inline bool long_token(const Window& w, size_t n) { return n > w.token_cap(); }
// Bytes [k, k + n) in one piece: a part of a line held whole, else a copy
// in `spare`.
inline std::string_view piece(std::string_view s, size_t k, size_t n, std::string&) { return s.substr(k, n); }
std::string_view piece(const Window& w, size_t k, size_t n, std::string& spare);

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
template <class T>
inline __attribute__((always_inline)) void skip_space(const T& s, size_t& i) {
  if (i >= s.size() || !space(s[i])) return;  // most JSON has no space at all
  size_t at = i + 1;
  while (at < s.size() && space(s[at])) ++at;
  i = at;
}

// One string token at s[i] == '"'; `i` ends past its closing quote.
template <class T>
bool string(const T& s, size_t& i);
// One number token at s[i]. `plain`: written as a non-negative integer
// within 64 bits, whose value is then in `value`.
template <class T>
bool number(const T& s, size_t& i, bool& plain, uint64_t& value);
// One value of any kind at s[i], nested values included.
template <class T>
bool value(const T& s, size_t& i);
// Hands the bytes of the string token s[k, end), known to be JSON, escapes
// decoded, to out(const char*, size_t) in pieces, without holding the whole
// text.
template <class T, class Out>
void decode(const T& s, size_t k, size_t end, Out&& out) {
  char piece[256];
  size_t n = 0;
  auto put = [&](const char* p, size_t len) {
    if (n + len > sizeof piece) out(piece, n), n = 0;
    if (len > sizeof piece) return out(p, len);
    for (size_t j = 0; j < len; ++j) piece[n++] = p[j];
  };
  auto hex4 = [&](size_t at) {
    unsigned v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = s[at + j];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  const size_t stop = end - 1;  // the closing quote
  for (size_t i = k + 1; i < stop;) {
    std::string_view a = avail(s, i);
    if (a.size() > stop - i) a = a.substr(0, stop - i);
    const size_t slash = a.find('\\');
    const size_t plain = slash == std::string_view::npos ? a.size() : slash;
    if (plain > 0) put(a.data(), plain);
    i += plain;
    if (slash == std::string_view::npos) continue;
    const char e = s[i + 1];
    if (e != 'u') {
      const char c = e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      put(&c, 1);
      i += 2;
      continue;
    }
    unsigned cp = hex4(i + 2);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
      i += 6;
    }
    char u[4];
    size_t len;
    if (cp < 0x80) {
      u[0] = static_cast<char>(cp), len = 1;
    } else if (cp < 0x800) {
      u[0] = static_cast<char>(0xC0 | (cp >> 6)), u[1] = static_cast<char>(0x80 | (cp & 0x3F)), len = 2;
    } else if (cp < 0x10000) {
      u[0] = static_cast<char>(0xE0 | (cp >> 12)), u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[2] = static_cast<char>(0x80 | (cp & 0x3F)), len = 3;
    } else {
      u[0] = static_cast<char>(0xF0 | (cp >> 18)), u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), u[3] = static_cast<char>(0x80 | (cp & 0x3F)), len = 4;
    }
    put(u, len);
  }
  if (n > 0) out(piece, n);
}
template <class Out>
void decode(std::string_view token, Out&& out) {
  decode(token, 0, token.size(), out);
}
// The text of a string token, escapes decoded; nothing when it is not JSON.
std::optional<std::string> text(std::string_view token);

// A member name written with escapes is decoded only when its token is at
// most this long: no name the reader looks for is longer once decoded, even
// with every character escaped.
inline constexpr size_t kNameToken = 256;

// Calls each(key, escaped, i) for every member of the object at s[i] == '{',
// with `i` at the member's value, which `each` must read; false when the
// object is not JSON or `each` says so. A name too long to be one the
// reader looks for comes as an empty key.
template <class T, class F>
bool members(const T& s, size_t& i, F&& each) {
  ++i;
  skip_space(s, i);
  if (i < s.size() && s[i] == '}') return ++i, true;
  std::string decoded, spare;
  auto append = [&](const char* p, size_t n) { decoded.append(p, n); };
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const size_t k = i;
    if (!string(s, i)) return false;
    std::string_view key;
    bool escaped = false;
    if constexpr (std::is_same_v<T, std::string_view>) {
      key = s.substr(k + 1, i - k - 2);
      escaped = key.find('\\') != std::string_view::npos;
      if (escaped) {
        decoded.clear();
        if (i - k <= kNameToken) decode(s, k, i, append);
        key = decoded;
      }
    } else {
      // A window moves on while the value is read: the name is copied.
      decoded.clear();
      if (i - k <= kNameToken) {
        const std::string_view token = piece(s, k, i - k, spare);
        escaped = token.find('\\') != std::string_view::npos;
        decode(token, append);
      }
      key = decoded;
    }
    skip_space(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skip_space(s, i);
    if (!each(key, escaped, i)) return false;
    skip_space(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return ++i, true;
    if (s[i] != ',') return false;
    ++i;
    skip_space(s, i);
  }
}

// The counts named in `names` of a value known to be JSON: for each, the
// last member of that name when the value is an object and that member is
// written as a plain non-negative integer within 64 bits; else 0.
using Names = std::array<std::string_view, 4>;
template <class T>
std::array<uint64_t, 4> counts(const T& s, size_t at, const Names& names);
// The same of any value at s[i], read in one pass: false when it is not
// JSON; `i` ends past it.
template <class T>
bool counted(const T& s, size_t& i, const Names& names, std::array<uint64_t, 4>& out);
inline std::array<uint64_t, 4> counts(std::string_view value, const Names& names) { return counts(value, 0, names); }

// A fixed-size form of a value known to be JSON, equal for equal values
// (member order aside, a member written twice counting with its last
// value) and, but for a collision of a hash, different otherwise: a long
// text is hashed with BLAKE2b to 256 bits, a container's members with
// SipHash to 128 bits under a key drawn once per process.
// Numbers keep their kind: 1 and 1.0 differ. Works in memory bounded by a
// constant whatever the value's size or depth; a value whose open objects
// hold more than kDigestMembers members at once is taken as written.
inline constexpr size_t kDigestMembers = 65536;
using Digest = std::array<unsigned char, 34>;
struct Form {
  Digest bytes{};
  unsigned char size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};
// Of the value s[at, end).
template <class T>
Form form(const T& s, size_t at, size_t end);
inline Form form(std::string_view value) { return form(value, 0, value.size()); }
// The raw bytes s[at, end), hashed.
template <class T>
Form digest(const T& s, size_t at, size_t end);

// The object at s[at] read in one pass when it is flat and small, as most
// usage values are: at most 16 members, each a name of at most 32 bytes
// written without escapes and a plain non-negative integer within 64 bits.
// Nothing for any other value, which the general reading then takes.
struct Flat {
  size_t end = 0;                    // past the closing brace
  std::array<uint64_t, 4> counts{};  // as counts() gives them
  Form form;                         // as form() gives it
};
std::optional<Flat> flat(std::string_view s, size_t at, const Names& names);

}  // namespace usage::scan
