#include "agents/usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <simdjson.h>

#include "agents/usage_scan.h"
#include "util/fd.h"
#include "util/guarded.h"

namespace usage {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAssistant = "\"type\":\"assistant\"";
constexpr std::string_view kUsage = "\"usage\":";
constexpr std::string_view kTokenCount = "\"token_count\"";

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// How common each byte is in code and English text, rarest highest: the
// scan below looks for the needle's rarest letter first.
size_t rarity(char c) {
  static const auto table = [] {
    std::array<unsigned char, 256> t{};
    constexpr std::string_view kByFrequency = "etaoinsrhldcumfpgwybvkxjqz";
    for (size_t r = 0; r < kByFrequency.size(); ++r)
      t[static_cast<unsigned char>(kByFrequency[r])] = static_cast<unsigned char>(r + 1);
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

// A needle with the place of its rarest letter and of a second letter,
// worked out once. The second is the letter farthest from the first: two
// letters side by side often stand together in a common word (the needle
// "type":"assistant" has "yp", which every "type" key of a line holds),
// two far apart much less often.
struct Needle {
  std::string_view text;
  size_t rare = 0, other = 0;
  explicit Needle(std::string_view t) : text(t) {
    for (size_t k = 0; k < t.size(); ++k)
      if (rarity(t[k]) > rarity(t[rare])) rare = k;
    other = rare == 0 && t.size() > 1 ? 1 : 0;
    auto apart = [&](size_t k) { return k > rare ? k - rare : rare - k; };
    for (size_t k = 0; k < t.size(); ++k)
      if (k != rare && rarity(t[k]) > 0 && (rarity(t[other]) == 0 || apart(k) > apart(other))) other = k;
  }
};

// Where both of the needle's rarest letters stand where they belong, `Width`
// places at a time: calls hit(p) for each such place p below `places` and
// stops when it says so; gives where it stopped looking.
#if defined(__x86_64__)
// 0xFF at each of the 32 places from `at` where both letters stand.
__attribute__((target("avx2"), always_inline)) inline __m256i block_avx2(const char* x, const char* y, size_t at,
                                                                         __m256i a, __m256i b) {
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + at)), a),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + at)), b));
}
template <class Hit>
__attribute__((target("avx2"))) size_t filter_avx2(const char* h, size_t places, const Needle& needle, Hit&& hit) {
  const __m256i a = _mm256_set1_epi8(needle.text[needle.rare]), b = _mm256_set1_epi8(needle.text[needle.other]);
  const char* const x = h + needle.rare;
  const char* const y = h + needle.other;
  // Most blocks hold no candidate at all: runs of them are tested 128
  // places a branch, and candidates are looked at outside that loop.
  size_t at = 0;
  while (at + 32 <= places) {
    while (at + 128 <= places) {
      const __m256i any =
          _mm256_or_si256(_mm256_or_si256(block_avx2(x, y, at, a, b), block_avx2(x, y, at + 32, a, b)),
                          _mm256_or_si256(block_avx2(x, y, at + 64, a, b), block_avx2(x, y, at + 96, a, b)));
      if (!_mm256_testz_si256(any, any)) break;
      at += 128;
    }
    if (at + 32 > places) break;
    uint64_t mask = 0;
    if (at + 64 <= places) {
      const __m256i lo = block_avx2(x, y, at, a, b), hi = block_avx2(x, y, at + 32, a, b);
      if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) {
        at += 64;
        continue;
      }
      mask = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
             static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
    } else {
      mask = static_cast<uint32_t>(_mm256_movemask_epi8(block_avx2(x, y, at, a, b)));
    }
    const size_t width = at + 64 <= places ? 64 : 32;
    while (mask != 0) {
      if (hit(at + static_cast<size_t>(__builtin_ctzll(mask)))) return at;
      mask &= mask - 1;
    }
    at += width;
  }
  return at;
}
const bool kAvx2 = __builtin_cpu_supports("avx2");
#else
template <class Hit>
size_t filter_avx2(const char*, size_t, const Needle&, Hit&&) {
  return 0;
}
const bool kAvx2 = false;
#endif

template <class Hit>
size_t filter_sse2(const char* h, size_t places, const Needle& needle, Hit&& hit) {
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(needle.text[needle.rare]), b = _mm_set1_epi8(needle.text[needle.other]);
  for (; at + 16 <= places; at += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + needle.rare));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + needle.other));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
    while (mask != 0) {
      if (hit(at + static_cast<size_t>(__builtin_ctz(mask)))) return at;
      mask &= mask - 1;
    }
  }
#endif
  return at;
}

// The first place of the needle in `hay`. Most of the bytes read belong to
// lines that hold no needle at all: a place is compared whole only where
// both of the needle's rarest letters stand where they belong.
size_t find(std::string_view hay, const Needle& needle) {
  const size_t n = needle.text.size();
  if (n == 0) return 0;
  if (hay.size() < n) return std::string_view::npos;
  const char* h = hay.data();
  const size_t places = hay.size() - n + 1;  // where the needle can start
  size_t found = std::string_view::npos;
  auto hit = [&](size_t p) {
    // Compared in line: a call would make the scan above keep its
    // registers on the stack.
    for (size_t k = 0; k < n; ++k)
      if (h[p + k] != needle.text[k]) return false;
    found = p;
    return true;
  };
  size_t at = 0;
  if (n > 1) at = kAvx2 ? filter_avx2(h, places, needle, hit) : filter_sse2(h, places, needle, hit);
  if (found != std::string_view::npos) return found;
  for (; at < places; ++at)
    if (h[at + needle.rare] == needle.text[needle.rare] && hit(at)) return at;
  return std::string_view::npos;
}

const Needle kAssistantNeedle{kAssistant}, kUsageNeedle{kUsage}, kTokenCountNeedle{kTokenCount};

// The first place at or after `from` of the needle, or of the byte c.
size_t find_in(std::string_view s, const Needle& needle, size_t from) {
  const size_t at = find(s.substr(from), needle);
  return at == std::string_view::npos ? at : from + at;
}
size_t find_in(const scan::Window& w, const Needle& needle, size_t from) {
  const size_t n = needle.text.size();
  for (size_t p = from; p + n <= w.size();) {
    const std::string_view a = w.avail(p);
    const size_t hit = find(a, needle);
    if (hit != std::string_view::npos) return p + hit;
    if (p + a.size() >= w.size()) break;
    p += a.size() - (n - 1);  // a needle may straddle two windows
  }
  return std::string_view::npos;
}
size_t find_byte(std::string_view s, char c, size_t from) { return s.find(c, from); }
size_t find_byte(const scan::Window& w, char c, size_t from) {
  for (size_t p = from; p < w.size();) {
    const std::string_view a = w.avail(p);
    if (const void* hit = std::memchr(a.data(), c, a.size()))
      return p + static_cast<size_t>(static_cast<const char*>(hit) - a.data());
    p += a.size();
  }
  return std::string_view::npos;
}

bool contains(std::string_view hay, const Needle& needle) { return find(hay, needle) != std::string_view::npos; }
bool contains(std::string_view hay, std::string_view needle) { return contains(hay, Needle(needle)); }

// --- UTF-8 -----------------------------------------------------------------

enum class Utf8 { Ok, Bad, Cut };

// Bytes [0, done) are whole valid sequences. Cut: the bytes from `done` on
// begin a sequence that the data ends before completing.
Utf8 check_utf8(const unsigned char* p, size_t n, size_t& done) {
  size_t i = 0;
  while (i < n) {
    // Skip to the next byte that is not ASCII.
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* q = reinterpret_cast<const __m128i*>(p + i);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                       _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
    while (i + 16 <= n) {
      const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) break;
    const unsigned char c = p[i];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      done = i;
      return Utf8::Bad;
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) {
        done = i;
        return Utf8::Cut;
      }
      const unsigned char b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        done = i;
        return Utf8::Bad;
      }
    }
    i += len;
  }
  done = n;
  return Utf8::Ok;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// --- JSON pieces -----------------------------------------------------------

// The text of a string token; nothing for any other value.
std::optional<std::string> string_of(std::string_view token) {
  if (token.empty() || token[0] != '"') return std::nullopt;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return scan::text(token);
}

// --- Integers and times ------------------------------------------------------

// An optional "+" or "-", then one or more ASCII digits and nothing else,
// within 64 bits.
std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The first three pieces of `s` split at each `sep`, read as decimals.
std::optional<std::array<int64_t, 3>> three(std::string_view s, char sep) {
  std::array<int64_t, 3> out{};
  for (int k = 0; k < 3; ++k) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos && k < 2) return std::nullopt;
    auto v = decimal(s.substr(0, at));
    if (!v) return std::nullopt;
    out[k] = *v;
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

__extension__ typedef __int128 Wide;

template <class I>
I floor_div(I a, I b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar,
// in 128 bits for any year a timestamp can give, in 64 for a year of four
// digits (no call to a 128-bit division).
template <class I>
I days_from_civil(I y, int64_t m, int64_t d) {
  y -= m <= 2;
  const I era = floor_div<I>(y, 400);
  const I yoe = y - era * 400;
  const I mp = (m + 9) % 12;
  const I doy = (153 * mp + 2) / 5 + d - 1;
  const I doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// --- A compact table of text keys -------------------------------------------

// Keys live in chunks and entries in blocks, so a table costs about the size
// of its keys plus a few dozen bytes each and never copies them again.
// clear() keeps all of its memory: a worker fills its tables again for the
// other agent's half on pages it has already touched (see ReadBuffer).
template <class V>
class KeyTable {
 public:
  // The key's hash is not kept: working it out again when the table grows
  // costs less than the page faults of eight more bytes an entry.
  struct Entry {
    std::string_view key;
    V value;
  };

  static uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The value of `key` and whether it was added by this call; `h` is
  // hash(key).
  std::pair<V*, bool> insert(std::string_view key, uint64_t h) {
    if ((size_ + 1) * 2 > slot_count_) grow();
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
    const size_t mask = slot_count_ - 1;
    uint64_t* const slots = slots_.get();
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t& slot = slots[i];
      if (slot == 0) {
        Entry& e = add({store(key), V{}});
        slot = (uint64_t{tag} << 32) | static_cast<uint32_t>(size_ - 1);
        return {&e.value, true};
      }
      if ((slot >> 32) == tag) {
        Entry& e = entry(static_cast<uint32_t>(slot));
        if (e.key == key) return {&e.value, false};
      }
    }
  }

  // The value of `key`, or null.
  V* find(std::string_view key, uint64_t h) {
    if (size_ == 0) return nullptr;
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
    const size_t mask = slot_count_ - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if ((slot >> 32) == tag) {
        Entry& e = entry(static_cast<uint32_t>(slot));
        if (e.key == key) return &e.value;
      }
    }
  }

  // Starts fetching the slot where `h` is looked for.
  void prefetch(uint64_t h) const {
    if (slot_count_ > 0) __builtin_prefetch(slots_.get() + (h & (slot_count_ - 1)));
  }

  size_t size() const { return size_; }
  template <class F>
  void each(F&& f) {
    for (size_t n = 0; n < size_; ++n) f(entry(n));
  }
  template <class F>
  void each(F&& f) const {
    for (size_t n = 0; n < size_; ++n) f(blocks_[n / kBlock][n % kBlock]);
  }

  // Empty, with its memory kept.
  void clear() {
    if (slots_) std::memset(slots_.get(), 0, slot_count_ * sizeof(uint64_t));
    for (size_t b = 0; b < blocks_.size() && b * kBlock < size_; ++b) blocks_[b].clear();
    size_ = 0;
    chunk_ = 0;
    used_ = 0;
    big_.clear();
  }

 private:
  Entry& entry(size_t n) { return blocks_[n / kBlock][n % kBlock]; }

  Entry& add(const Entry& e) {
    if (size_ == blocks_.size() * kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::vector<Entry>& block = blocks_[size_ / kBlock];
    block.push_back(e);
    ++size_;
    return block.back();
  }

  std::string_view store(std::string_view key) {
    if (key.size() > kChunk) {
      big_.push_back(std::string(key));
      return big_.back();
    }
    if (chunks_.empty() || used_ + key.size() > kChunk) {
      if (!chunks_.empty()) ++chunk_;
      if (chunk_ == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
      used_ = 0;
    }
    char* at = chunks_[chunk_].get() + used_;
    std::memcpy(at, key.data(), key.size());
    used_ += key.size();
    return {at, key.size()};
  }

  // Twice the slots, in place where the allocator can: a large block is
  // moved by remapping its pages, not by copying them.
  void grow() {
    const size_t count = std::max<size_t>(64, slot_count_ * 2);
    void* bigger = std::realloc(slots_.get(), count * sizeof(uint64_t));
    if (!bigger) throw std::bad_alloc();
    (void)slots_.release();
    slots_.reset(static_cast<uint64_t*>(bigger));
    slot_count_ = count;
    std::memset(bigger, 0, count * sizeof(uint64_t));
    uint64_t* const slots = slots_.get();
    const size_t mask = count - 1;
    for (uint32_t n = 0; n < size_; ++n) {
      const uint64_t h = hash(entry(n).key);
      const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
      size_t i = h & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = (uint64_t{tag} << 32) | n;
    }
  }

  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kBlock = 1024;
  std::unique_ptr<uint64_t[], Free> slots_;  // hash tag << 32 | entry index; 0 is empty
  size_t slot_count_ = 0;
  std::vector<std::vector<Entry>> blocks_;  // kBlock entries each
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_ = 0;  // the one being filled
  size_t used_ = 0;   // of it
  std::deque<std::string> big_;
};

// --- Workers -------------------------------------------------------------------

// Threads kept for a whole reading: each step (listing, reading, merging,
// for each agent) hands them its items, so that they start once, not once
// a step; on a virtual machine starting three threads can take a
// millisecond or more.
class Crew {
 public:
  explicit Crew(unsigned threads) {
    try {
      for (unsigned t = 1; t < threads; ++t) helpers_.emplace_back([this, t] { serve(t); });
    } catch (...) {
      // No thread to be had: the calling thread and those started work on.
    }
  }
  ~Crew() {
    state_.with([](State& s) { s.quit = true; });
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Runs work(order[k], worker) once for each k, taken in turn by the
  // calling thread (worker 0) and the crew, each taking the next as soon as
  // it is done with its last. Returns once every call has ended or been
  // given up; the first exception thrown is thrown again then.
  void run(const std::vector<size_t>& order, const std::function<void(size_t, unsigned)>& work) {
    Step step{order, work};
    state_.with([&](State& s) {
      s.step = &step;
      ++s.generation;
      s.busy = helpers_.size();
    });
    wake_.notify_all();
    step.take(0);
    {
      auto s = state_.lock();
      done_.wait(s.held(), [&] { return s->busy == 0; });
      s->step = nullptr;
    }
    if (step.failure) std::rethrow_exception(step.failure);
  }

 private:
  struct Step {
    const std::vector<size_t>& order;
    const std::function<void(size_t, unsigned)>& work;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::exception_ptr failure;

    void take(unsigned worker) {
      while (!stop.load(std::memory_order_relaxed)) {
        const size_t k = next.fetch_add(1);
        if (k >= order.size()) return;
        try {
          work(order[k], worker);
        } catch (...) {
          std::lock_guard lock(mu);
          if (!failure) failure = std::current_exception();
          stop = true;
        }
      }
    }
  };
  struct State {
    Step* step = nullptr;
    uint64_t generation = 0;
    size_t busy = 0;  // helpers still at the step
    bool quit = false;
  };

  void serve(unsigned worker) {
    uint64_t seen = 0;
    auto s = state_.lock();
    for (;;) {
      wake_.wait(s.held(), [&] { return s->quit || s->generation != seen; });
      if (s->quit) return;
      seen = s->generation;
      Step* step = s->step;
      s.held().unlock();
      step->take(worker);
      s.held().lock();
      if (--s->busy == 0) done_.notify_one();
    }
  }

  velk::Guarded<State> state_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> helpers_;
};

// work(k, worker) for k = 0, 1, ... count - 1, handed out in that order.
void each_in_order(size_t count, Crew& crew, const std::function<void(size_t, unsigned)>& work) {
  std::vector<size_t> order(count);
  for (size_t k = 0; k < count; ++k) order[k] = k;
  crew.run(order, work);
}

// The largest first, so that no large file is left to be read alone at the
// end; one thread reads in the listing's order. No file waits for another:
// what each gives is merged in a way that does not depend on the order.
void each_file(const std::vector<uint64_t>& sizes, Crew& crew, const std::function<void(size_t, unsigned)>& work) {
  std::vector<size_t> order(sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (crew.size() > 1)
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  crew.run(order, work);
}

// A call kept for its key: the counts of the line that counts, and the
// file that line is in.
struct Kept {
  uint64_t tokens = 0, cached = 0, output = 0;
  uint32_t file = 0;
};

// What one worker found in every file it read, cut into shards by hash.
// No other thread touches it while files are read; once all are, the
// workers' tables are merged shard by shard, every thread at once. One
// worker keeps one shard: more would only spread its table over more memory.
// The count of shards is a power of two.
class WorkerKeys {
 public:
  explicit WorkerKeys(size_t shards) : shards_(shards) {}
  KeyTable<Kept>& shard_of(uint64_t h) { return shards_[(h >> 26) & (shards_.size() - 1)]; }
  KeyTable<Kept>& shard(size_t s) { return shards_[s]; }
  const KeyTable<Kept>& shard(size_t s) const { return shards_[s]; }
  size_t shards() const { return shards_.size(); }
  void clear() {
    for (auto& t : shards_) t.clear();
  }

 private:
  std::vector<KeyTable<Kept>> shards_;
};

// A read buffer kept by one worker from file to file. Memory given back
// between files is faulted in again page by page, and on some virtual
// machines a page fault costs tens of microseconds, more than reading the
// page. The buffer starts on a page boundary: the first read of a file then
// lands where the kernel copies fastest. On some processors (an AMD EPYC
// here) its copy is about three times slower when the destination lies 1 to
// 31 bytes past the source's place in its page, as it does from a block
// that malloc maps on its own.
class ReadBuffer {
 public:
  char* get(size_t size) {
    if (size > size_) {
      held_.reset();
      held_ = std::make_unique_for_overwrite<char[]>(size + kPage - 1);
      size_ = size;
    }
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(held_.get()) + kPage - 1) & ~(kPage - 1));
  }

 private:
  static constexpr uintptr_t kPage = 4096;
  std::unique_ptr<char[]> held_;
  size_t size_ = 0;
};

// The calls of a file a worker reads, put into its table a batch at a time
// in the order read: looked up together, the table's cache misses overlap
// one another instead of each holding up the reading of a line.
class Batch {
 public:
  static constexpr size_t kCalls = 1024;

  bool full() const { return calls_.size() >= kCalls; }
  void add(std::string_view key, const Kept& value) {
    calls_.push_back({bytes_.size(), key.size(), 0, value});
    bytes_.append(key);
  }
  // keep(kept, added, call) for each call, with the call kept for its key.
  template <class Keep>
  void into(WorkerKeys& keys, Keep&& keep) {
    for (Call& c : calls_) c.hash = KeyTable<Kept>::hash(key_of(c));
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (i + kAhead < calls_.size()) {
        const uint64_t ahead = calls_[i + kAhead].hash;
        keys.shard_of(ahead).prefetch(ahead);
      }
      const Call& c = calls_[i];
      auto [slot, added] = keys.shard_of(c.hash).insert(key_of(c), c.hash);
      keep(*slot, added, c.value);
    }
    calls_.clear();
    bytes_.clear();
  }

 private:
  struct Call {
    size_t at, size;
    uint64_t hash;
    Kept value;
  };
  std::string_view key_of(const Call& c) const { return std::string_view(bytes_).substr(c.at, c.size); }
  std::vector<Call> calls_;
  std::string bytes_;
};

// What a worker keeps for the whole reading, through both agents' halves.
struct Worker {
  explicit Worker(size_t shards) : keys(shards) {}
  ReadBuffer buffer;
  WorkerKeys keys;
  Batch batch;
};

// What a reading keeps from its start to its end: a worker for each thread
// and the crew of threads. The crew goes first: no thread is at work when
// the workers go.
struct Team {
  explicit Team(unsigned threads) {
    threads = std::max(threads, 1u);
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(threads > 1 ? 16 : 1);
    crew.emplace(threads);
  }
  std::vector<Worker> workers;
  std::optional<Crew> crew;
};

// Marks a call whose key another worker keeps too (kGone in its file).
constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();

// Leaves one call per key among all the workers' tables, with nothing
// copied: a key a worker shares with workers before it is merged into the
// first of them, keep(kept, other) choosing, and marked gone in its own
// table. Shard by shard, every thread at once.
template <class Keep>
void merge_workers(Team& team, Keep&& keep) {
  std::vector<Worker>& workers = team.workers;
  if (workers.size() < 2) return;
  each_in_order(workers[0].keys.shards(), *team.crew, [&](size_t s, unsigned) {
    for (size_t w = 1; w < workers.size(); ++w)
      workers[w].keys.shard(s).each([&](auto& e) {
        const uint64_t h = KeyTable<Kept>::hash(e.key);
        for (size_t v = 0; v < w; ++v)
          if (Kept* first = workers[v].keys.shard(s).find(e.key, h)) {
            keep(*first, e.value);
            e.value.file = kGone;
            return;
          }
      });
  });
}

// Calls f(call) for each call left by merge_workers().
template <class F>
void each_kept(const std::vector<Worker>& workers, F&& f) {
  for (const Worker& w : workers)
    for (size_t s = 0; s < w.keys.shards(); ++s)
      w.keys.shard(s).each([&](const auto& e) {
        if (e.value.file != kGone) f(e.value);
      });
}

// --- Listing -----------------------------------------------------------------

struct Entry {
  std::string name;
  unsigned char type;
};

std::vector<Entry> entries_of(const std::string& folder) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  ::closedir(dir);
  return out;
}

bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

// A file to read, with its size when listed.
struct Found {
  std::string path;
  uint64_t size = 0;
  bool subagent = false;
};

// Whether the entry at `path`, of the type its folder lists, is a folder or
// a link to one.
bool is_folder(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The size of a file modified at or after the threshold; nothing for one
// that is older or cannot be read.
std::optional<uint64_t> size_if_modified(const std::string& path, Threshold threshold) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const bool since = st.st_mtim.tv_sec != threshold.seconds ? st.st_mtim.tv_sec > threshold.seconds
                                                            : st.st_mtim.tv_nsec >= threshold.nanoseconds;
  if (!since) return std::nullopt;
  return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AgentUsage& u) {
  j = nlohmann::ordered_json::object();
  j["agent"] = u.agent;
  j["sessions"] = u.sessions;
  j["calls"] = u.calls;
  j["tokens"] = u.tokens;
  j["cached"] = u.cached;
  j["output"] = u.output;
}

void each_file(const std::vector<uint64_t>& sizes, unsigned threads,
               const std::function<void(size_t, unsigned)>& work) {
  Crew crew(static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), std::max<size_t>(sizes.size(), 1))));
  each_file(sizes, crew, work);
}

Threshold threshold_of(int64_t from) {
  const int64_t ms = std::max<int64_t>(from, 0);
  return {ms / 1000, (ms % 1000) * 1'000'000};
}

void lines(const std::string& path, const std::vector<std::string_view>& needles,
           const std::function<void(std::string_view)>& each, size_t buffer) {
  lines(
      path, needles, each,
      [&](const scan::Window& w) {
        std::string line;
        scan::piece(w, 0, w.size(), line);
        if (!w.failed()) each(line);
      },
      buffer);
}

namespace {

void read_lines(const std::string& path, const std::vector<std::string_view>& needles,
                const std::function<void(std::string_view)>& each,
                const std::function<void(const scan::Window&)>& each_long, size_t buffer, ReadBuffer& held) {
  const velk::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (!file) return;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;

  size_t longest = 0;
  for (auto n : needles) longest = std::max(longest, n.size());
  const size_t keep = std::max<size_t>(longest, 4);  // overlap kept while scanning a long line
  buffer = std::max(buffer, keep * 4);
  char* const buf = held.get(buffer);

  uint64_t base = 0;   // file offset of buf[0]
  uint64_t taken = 0;  // bytes read from the file, at most kFileCap
  size_t begin = 0, end = 0;
  bool eof = false;

  // Appends to buf[end, buffer); false on a read error.
  auto fill = [&]() -> bool {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer - end, kFileCap - taken));
    if (want == 0) {
      eof = true;
      return true;
    }
    for (;;) {
      const ssize_t r = ::read(fd, buf + end, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) eof = true;
      end += static_cast<size_t>(r);
      taken += static_cast<size_t>(r);
      return true;
    }
  };
  // Hands over one line that holds the first needle; false when it ends
  // the file.
  const std::optional<Needle> first = needles.empty() ? std::nullopt : std::optional<Needle>(needles[0]);
  auto deliver = [&](std::string_view line) {
    if (!valid_utf8(line)) return false;
    if (!first || contains(line, *first)) each(line);
    return true;
  };

  // A line longer than the buffer, starting at buf[0]: scanned in pieces
  // for UTF-8 and the needles, then handed over through a window onto the
  // file only when it could count.
  auto long_line = [&]() -> bool {
    const uint64_t start = base;
    std::vector<bool> found(needles.size(), false);
    size_t checked = 0;    // buf[0, checked) is valid UTF-8
    size_t scan_from = 0;  // where bytes not yet searched for a line feed begin
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf + scan_from, '\n', end - scan_from));
      const size_t part = nl ? static_cast<size_t>(nl - buf) : end;
      const std::string_view piece(buf, part);
      for (size_t k = 0; k < needles.size(); ++k)
        if (!found[k] && contains(piece, needles[k])) found[k] = true;
      size_t ok = 0;
      const Utf8 u = check_utf8(reinterpret_cast<const unsigned char*>(buf) + checked, part - checked, ok);
      if (u == Utf8::Bad || (u == Utf8::Cut && (nl || eof))) return false;
      checked += ok;
      if (nl || eof) {
        uint64_t length = base + part - start;
        begin = nl ? part + 1 : end;
        if (!std::all_of(found.begin(), found.end(), [](bool b) { return b; })) return true;
        if (nl && part > 0 && buf[part - 1] == '\r') --length;
        const scan::Window window(fd, start, static_cast<size_t>(length), buffer);
        each_long(window);
        return !window.failed();
      }
      // Keep an overlap for needles that straddle two pieces, and any cut
      // UTF-8 sequence, then read on.
      const size_t k = std::max(std::min(keep - 1, end), end - checked);
      std::memmove(buf, buf + end - k, k);
      base += end - k;
      checked -= end - k;
      end = k;
      scan_from = k;
      if (!fill()) return false;
    }
  };

  // The whole lines in buf[from, to): when they are all UTF-8, only those
  // that hold the first needle are handed over, found by searching the
  // whole stretch for it; else line by line up to the one that is not.
  auto whole_lines = [&](size_t from, size_t to) -> bool {
    const char* const b = buf;
    auto line_at = [&](size_t at, size_t nl) {
      size_t n = nl - at;
      if (n > 0 && b[at + n - 1] == '\r') --n;
      return std::string_view(b + at, n);
    };
    if (!first || !simdjson::validate_utf8(b + from, to - from)) {
      while (from < to) {
        const size_t nl = static_cast<size_t>(static_cast<const char*>(std::memchr(b + from, '\n', to - from)) - b);
        if (!deliver(line_at(from, nl))) return false;
        from = nl + 1;
      }
      return true;
    }
    while (from < to) {
      const size_t hit = find(std::string_view(b + from, to - from), *first);
      if (hit == std::string_view::npos) break;
      const void* before = ::memrchr(b + from, '\n', hit);
      const size_t start = before ? static_cast<size_t>(static_cast<const char*>(before) - b) + 1 : from;
      const size_t nl =
          static_cast<size_t>(static_cast<const char*>(std::memchr(b + from + hit, '\n', to - from - hit)) - b);
      each(line_at(start, nl));
      from = nl + 1;
    }
    return true;
  };

  for (;;) {
    if (const void* last = ::memrchr(buf + begin, '\n', end - begin)) {
      const size_t next = static_cast<size_t>(static_cast<const char*>(last) - buf) + 1;
      if (!whole_lines(begin, next)) return;
      begin = next;
    }
    if (eof) {
      if (begin < end) deliver(std::string_view(buf + begin, end - begin));
      return;
    }
    if (begin > 0) {
      std::memmove(buf, buf + begin, end - begin);
      base += begin;
      end -= begin;
      begin = 0;
    }
    if (end == buffer) {
      if (!long_line()) return;
      continue;
    }
    if (!fill()) return;
  }
}

}  // namespace

void lines(const std::string& path, const std::vector<std::string_view>& needles,
           const std::function<void(std::string_view)>& each, const std::function<void(const scan::Window&)>& each_long,
           size_t buffer) {
  ReadBuffer held;
  read_lines(path, needles, each, each_long, buffer, held);
}

namespace {

// Where field() finds the text of `key`: [first, second).
template <class T>
std::optional<std::pair<size_t, size_t>> field_at(const T& line, const Needle& pattern) {
  const size_t at = find_in(line, pattern, 0);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + pattern.text.size();
  const size_t close = find_byte(line, '"', from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{from, close};
}

template <class T>
std::optional<std::pair<size_t, size_t>> field_at(const T& line, std::string_view key) {
  char small[64];
  std::string big;
  char* text = small;
  if (key.size() + 4 > sizeof small) {
    big.resize(key.size() + 4);
    text = big.data();
  }
  text[0] = '"';
  std::memcpy(text + 1, key.data(), key.size());
  std::memcpy(text + 1 + key.size(), "\":\"", 3);
  return field_at(line, Needle(std::string_view(text, key.size() + 4)));
}

const Needle kTimestampField{"\"timestamp\":\""}, kRequestIdField{"\"requestId\":\""}, kUuidField{"\"uuid\":\""};

}  // namespace

std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  auto at = field_at(line, key);
  if (!at) return std::nullopt;
  return line.substr(at->first, at->second - at->first);
}

uint64_t number(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

std::optional<int64_t> iso_ms(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  // The form the agents write, "YYYY-MM-DDThh:mm:ss.fffZ", read in place;
  // any other goes the long way below, to the same figure.
  static constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (text.size() == kShape.size()) {
    bool ok =
        text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' && text[16] == ':' && text[19] == '.';
    // The `len` digits from `at`.
    auto digits = [&](size_t at, size_t len) {
      int64_t v = 0;
      for (size_t k = at; k < at + len; ++k) {
        const char c = text[k];
        ok &= c >= '0' && c <= '9';
        v = v * 10 + (c - '0');
      }
      return v;
    };
    const int64_t year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
                  minute = digits(14, 2), second = digits(17, 2), millis = digits(20, 3);
    if (ok) {
      if (month < 1 || month > 12 || day < 1 || day > 31 || hour >= 24 || minute >= 60 || second > 60)
        return std::nullopt;
      const int64_t days = days_from_civil<int64_t>(year, month, 1) + (day - 1);
      return (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis;
    }
  }
  text.remove_suffix(1);
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t), time = text.substr(t + 1);
  const size_t dot = time.find('.');
  const std::string_view clock = time.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? std::string_view("0") : time.substr(dot + 1));
  auto ymd = three(date, '-');
  auto hms = three(clock, ':');
  if (!ymd || !hms) return std::nullopt;
  const auto [year, month, day] = *ymd;
  const auto [hour, minute, second] = *hms;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour >= 24 || minute >= 60 || second > 60) return std::nullopt;
  if (fraction.size() < 3) fraction.append(3 - fraction.size(), '0');
  auto millis = decimal(std::string_view(fraction).substr(0, 3));
  if (!millis) return std::nullopt;
  const Wide days = days_from_civil<Wide>(year, month, 1) + (day - 1);
  const Wide ms = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + *millis;
  if (ms < std::numeric_limits<int64_t>::min() || ms > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(ms);
}

namespace {

// A timestamp too long to hold, fed in pieces, written short with the same
// reading by iso_ms: each number keeps its sign and digits without leading
// zeros (one with more than 20 left cannot be read, so it becomes "x"), the
// pieces that iso_ms ignores are dropped and only three bytes of the
// fraction are kept.
class StampReducer {
 public:
  void add(const char* p, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (held_) take(last_);
      last_ = p[k];
      held_ = true;
    }
  }
  // The short form; empty (unreadable) when the text does not end in "Z".
  std::string finish() {
    if (!held_ || last_ != 'Z') return {};
    if (phase_ == Phase::Date || phase_ == Phase::Clock) end_piece();
    return out_ + "Z";
  }

 private:
  enum class Phase { Date, DateRest, Clock, ClockRest, Fraction, Rest };
  void take(char c) {
    switch (phase_) {
      case Phase::Date:
      case Phase::Clock: {
        const bool date = phase_ == Phase::Date;
        if (date ? c == 'T' : c == '.') return end_piece(), out_ += c, next(date);
        if (c == (date ? '-' : ':')) {
          end_piece();
          out_ += c;
          if (++pieces_ == 3) phase_ = date ? Phase::DateRest : Phase::ClockRest;
          return;
        }
        if (count_++ == 0 && (c == '+' || c == '-')) return void(sign_ = c);
        if (c < '0' || c > '9') return void(bad_ = true);
        if (digits_.empty() && c == '0') return void(zero_ = true);
        if (digits_.size() <= 20) digits_ += c;
        return;
      }
      case Phase::DateRest:
        if (c == 'T') out_ += c, next(true);
        return;
      case Phase::ClockRest:
        if (c == '.') out_ += c, next(false);
        return;
      case Phase::Fraction:
        out_ += c;
        if (++fraction_ == 3) phase_ = Phase::Rest;
        return;
      case Phase::Rest: return;
    }
  }
  void next(bool date) {
    phase_ = date ? Phase::Clock : Phase::Fraction;
    pieces_ = 0;
  }
  void end_piece() {
    if (sign_) out_ += sign_;
    if (bad_ || digits_.size() > 20)
      out_ += 'x';
    else if (!digits_.empty())
      out_ += digits_;
    else if (zero_)
      out_ += '0';
    sign_ = 0, bad_ = zero_ = false, count_ = 0;
    digits_.clear();
  }

  Phase phase_ = Phase::Date;
  std::string out_, digits_;
  char sign_ = 0, last_ = 0;
  bool bad_ = false, zero_ = false, held_ = false;
  size_t count_ = 0, pieces_ = 0, fraction_ = 0;
};

// The time of the text s[k, end): raw bytes, or a JSON string token whose
// text it is.
template <class T>
std::optional<int64_t> stamp_ms(const T& s, size_t k, size_t end, bool token) {
  if (!scan::long_token(s, end - k)) {
    std::string spare;
    const std::string_view raw = scan::piece(s, k, end - k, spare);
    if (!token) return iso_ms(raw);
    if (raw.size() >= 2 && raw[0] == '"' && raw.find('\\') == std::string_view::npos)
      return iso_ms(raw.substr(1, raw.size() - 2));
    auto text = string_of(raw);
    return text ? iso_ms(*text) : std::nullopt;
  }
  StampReducer r;
  if (token) {
    if (s[k] != '"') return std::nullopt;
    scan::decode(s, k, end, [&](const char* p, size_t n) { r.add(p, n); });
  } else {
    for (size_t at = k; at < end;) {
      const std::string_view a = scan::avail(s, at).substr(0, end - at);
      r.add(a.data(), a.size());
      at += a.size();
    }
  }
  return iso_ms(r.finish());
}

// Keys longer than this are kept as a double quote and a hash of their
// bytes, which no key read from a line can be, since a key ends at a double
// quote. It is below any window's token_cap(), so a key is kept the same
// way whether its line was held whole or read through a window.
constexpr size_t kKeyCap = 64;
static_assert(kKeyCap <= scan::Window::kMinCapacity / 4);

std::string_view kept_key(std::string_view key, std::string& spare) {
  if (key.size() <= kKeyCap) return key;
  const scan::Form hash = scan::digest(key, 0, key.size());
  spare.resize(1 + hash.size);
  spare[0] = '"';
  std::memcpy(spare.data() + 1, hash.bytes.data(), hash.size);
  return spare;
}

// The key of a call, s[k, end): a part of a line held whole; else a copy,
// or its hash as kept_key() makes it.
std::string_view key_at(std::string_view s, size_t k, size_t end, std::string&) { return s.substr(k, end - k); }
std::string_view key_at(const scan::Window& s, size_t k, size_t end, std::string& spare) {
  if (end - k <= kKeyCap) return scan::piece(s, k, end - k, spare);
  const scan::Form hash = scan::digest(s, k, end);
  spare.resize(1 + hash.size);
  spare[0] = '"';
  std::memcpy(spare.data() + 1, hash.bytes.data(), hash.size);
  return spare;
}

// `searched`: the line is known to hold the first needle.
template <class T>
std::optional<ClaudeCall> claude_at(const T& line, int64_t from, int64_t to, std::string& key_spare,
                                    bool searched = false) {
  if (!searched && find_in(line, kAssistantNeedle, 0) == std::string_view::npos) return std::nullopt;
  const size_t at = find_in(line, kUsageNeedle, 0);
  if (at == std::string_view::npos) return std::nullopt;
  auto stamp = field_at(line, kTimestampField);
  if (!stamp) return std::nullopt;
  auto t = stamp_ms(line, stamp->first, stamp->second, false);
  if (!t || *t < from || *t >= to) return std::nullopt;
  // One JSON value after the first "usage":; a bare word must end at a
  // delimiter or the end of the line.
  static constexpr scan::Names kNames = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                         "cache_creation_input_tokens"};
  size_t i = at + kUsage.size();
  scan::skip_space(line, i);
  const size_t start = i;
  std::array<uint64_t, 4> counts;
  if (!scan::counted(line, i, kNames, counts)) return std::nullopt;
  const char first = line[start];
  if (first != '{' && first != '[' && first != '"' && i < line.size() && !scan::space(line[i]) &&
      std::string_view(",:[]{}\"").find(line[i]) == std::string_view::npos)
    return std::nullopt;
  ClaudeCall call;
  if (auto key = field_at(line, kRequestIdField))
    call.key = key_at(line, key->first, key->second, key_spare);
  else if (auto uuid = field_at(line, kUuidField))
    call.key = key_at(line, uuid->first, uuid->second, key_spare);
  const auto [input, written, read, created] = counts;
  call.tokens = sat_add(sat_add(input, written), sat_add(read, created));
  call.cached = read;
  call.output = written;
  return call;
}

template <class T>
std::optional<CodexCall> codex_at(const T& line, int64_t from, int64_t to, bool searched = false) {
  if (!searched && find_in(line, kTokenCountNeedle, 0) == std::string_view::npos) return std::nullopt;
  // The whole line must be one JSON value; of it, only these are kept (a
  // member written twice counts with its last value, as a JSON reader does).
  using Extent = std::optional<std::pair<size_t, size_t>>;
  static constexpr scan::Names kNames = {"output_tokens", "total_tokens", "input_tokens", "cached_input_tokens"};
  struct {
    Extent timestamp, type, last, total;
    // The usage values, when flat: read once for their counts and forms.
    std::optional<scan::Flat> last_flat, total_flat;
    bool payload = false, info = false;
  } f;
  size_t i = 0;
  scan::skip_space(line, i);
  if (i >= line.size() || line[i] != '{') return std::nullopt;  // no "payload" in anything else
  auto extent = [&](size_t& at, Extent& into) {
    const size_t start = at;
    if (!scan::value(line, at)) return false;
    into = std::pair{start, at};
    return true;
  };
  auto usage_extent = [&](size_t& at, Extent& into, std::optional<scan::Flat>& flat) {
    flat.reset();
    if constexpr (std::is_same_v<T, std::string_view>) flat = scan::flat(line, at, kNames);
    if (!flat) return extent(at, into);
    into = std::pair{at, flat->end};
    at = flat->end;
    return true;
  };
  auto is_object = [&](size_t at) { return at < line.size() && line[at] == '{'; };
  const bool whole = scan::members(line, i, [&](std::string_view key, bool, size_t& at) {
    if (key == "timestamp") return extent(at, f.timestamp);
    if (key != "payload") return scan::value(line, at);
    f.payload = true, f.info = false;
    f.type.reset(), f.last.reset(), f.total.reset();
    if (!is_object(at)) return scan::value(line, at);
    return scan::members(line, at, [&](std::string_view key2, bool, size_t& at2) {
      if (key2 == "type") return extent(at2, f.type);
      if (key2 != "info") return scan::value(line, at2);
      f.info = true;
      f.last.reset(), f.total.reset();
      if (!is_object(at2)) return scan::value(line, at2);
      return scan::members(line, at2, [&](std::string_view key3, bool, size_t& at3) {
        if (key3 == "last_token_usage") return usage_extent(at3, f.last, f.last_flat);
        if (key3 == "total_token_usage") return usage_extent(at3, f.total, f.total_flat);
        return scan::value(line, at3);
      });
    });
  });
  if (!whole) return std::nullopt;
  scan::skip_space(line, i);
  if (i != line.size()) return std::nullopt;

  if (!f.payload || !f.type) return std::nullopt;
  // "token_count" with every letter escaped takes 68 bytes at most.
  const auto [type_at, type_end] = *f.type;
  if (type_end - type_at > 68) return std::nullopt;
  std::string spare;
  if (string_of(scan::piece(line, type_at, type_end - type_at, spare)) != "token_count") return std::nullopt;
  if (!f.timestamp || line[f.timestamp->first] != '"') return std::nullopt;
  auto t = stamp_ms(line, f.timestamp->first, f.timestamp->second, true);
  if (!t || *t < from || *t >= to) return std::nullopt;
  if (!f.info || !f.last) return std::nullopt;
  CodexCall call;
  const auto [output, total, input, cached] =
      f.last_flat ? f.last_flat->counts : scan::counts(line, f.last->first, kNames);
  call.output = output;
  call.tokens = total != 0 ? total : sat_add(input, output);
  call.cached = cached;
  if (f.total && line[f.total->first] == '{') {
    const scan::Form total_form = f.total_flat ? f.total_flat->form : scan::form(line, f.total->first, f.total->second),
                     last_form = f.last_flat ? f.last_flat->form : scan::form(line, f.last->first, f.last->second);
    std::string key;
    key.reserve(total_form.size + last_form.size);
    key += total_form.view();
    key += last_form.view();
    call.repeat_key = std::move(key);
  }
  return call;
}

}  // namespace

std::optional<ClaudeCall> claude_line(std::string_view line, int64_t from, int64_t to) {
  std::string unused;
  return claude_at(line, from, to, unused);
}

std::optional<CodexCall> codex_line(std::string_view line, int64_t from, int64_t to) {
  return codex_at(line, from, to);
}

std::vector<std::string> jsonl_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : entries_of(folder)) {
    std::string path = folder + "/" + e.name;
    if (is_folder(path, e.type)) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> jsonl_in(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : entries_of(folder))
    if (has_jsonl_extension(e.name)) out.push_back(folder + "/" + e.name);
  return out;
}

bool modified_since(const std::string& path, Threshold threshold) {
  return size_if_modified(path, threshold).has_value();
}

namespace {

// The first kFilesPerAgent files found in `folders` folders taken in order:
// list(k, take) hands take(path, subagent) the candidates of folder k in
// order, and those modified since the threshold are kept. Folders are
// listed by the whole crew, and one is not listed at all once the folders
// before it are known to hold enough.
std::vector<Found> found_in(size_t folders, Threshold threshold, Crew& crew,
                            const std::function<void(size_t, const std::function<void(std::string, bool)>&)>& list) {
  std::vector<std::vector<Found>> each(folders);
  // The folders listed whole from the first on, and the files they hold. A
  // folder listed later on another thread is not counted before those
  // listed before it: they may hold what makes it needed.
  struct Prefix {
    std::vector<char> done;
    size_t end = 0, files = 0;
  };
  velk::Guarded<Prefix> prefix;
  prefix.with([&](Prefix& p) { p.done.assign(folders, 0); });
  each_in_order(folders, crew, [&](size_t k, unsigned) {
    if (prefix.with([](const Prefix& p) { return p.files >= kFilesPerAgent; })) return;
    std::vector<Found>& out = each[k];
    list(k, [&](std::string path, bool subagent) {
      if (out.size() >= kFilesPerAgent) return;
      if (auto size = size_if_modified(path, threshold)) out.push_back({std::move(path), *size, subagent});
    });
    prefix.with([&](Prefix& p) {
      p.done[k] = 1;
      for (; p.end < folders && p.done[p.end]; ++p.end) p.files += each[p.end].size();
    });
  });
  std::vector<Found> out;
  for (auto& files : each)
    for (auto& f : files) {
      if (out.size() == kFilesPerAgent) return out;
      out.push_back(std::move(f));
    }
  return out;
}

// Each project's transcripts, then its subagents' in <session>/subagents/,
// two folders below it.
std::vector<Found> claude_files(const std::string& home, Threshold threshold, Crew& crew) {
  const std::string projects = home + "/.claude/projects";
  const std::vector<Entry> listed = entries_of(projects);
  return found_in(listed.size(), threshold, crew, [&](size_t k, const auto& take) {
    const std::string project = projects + "/" + listed[k].name;
    const std::vector<Entry> entries = entries_of(project);
    for (auto& e : entries)
      if (has_jsonl_extension(e.name)) take(project + "/" + e.name, false);
    for (auto& e : entries) {
      const std::string session = project + "/" + e.name;
      if (is_folder(session, e.type))
        for (auto& path : jsonl_in(session + "/subagents")) take(std::move(path), true);
    }
  });
}

// The sessions of each day, in <year>/<month>/<day>/.
std::vector<Found> codex_files(const std::string& home, Threshold threshold, Crew& crew) {
  std::vector<std::string> days;
  for (auto& year : jsonl_folders(home + "/.codex/sessions"))
    for (auto& month : jsonl_folders(year))
      for (auto& day : jsonl_folders(month)) days.push_back(std::move(day));
  return found_in(days.size(), threshold, crew, [&](size_t k, const auto& take) {
    for (auto& path : jsonl_in(days[k])) take(std::move(path), false);
  });
}

std::vector<uint64_t> sizes_of(const std::vector<Found>& files) {
  std::vector<uint64_t> out;
  out.reserve(files.size());
  for (const Found& f : files) out.push_back(f.size);
  return out;
}

// Claude Code's half: each file read by any worker, then the sums.
class ClaudeReading {
 public:
  ClaudeReading(std::vector<Found> files, int64_t from, int64_t to, size_t buffer)
      : from_(from), to_(to), buffer_(buffer), files_(std::move(files)) {}

  const std::vector<Found>& files() const { return files_; }

  // Claude Code writes one response as several lines sharing a request id,
  // the early ones with a placeholder output count, and a resumed session
  // copies earlier lines: per key the line with the most output counts, on
  // a tie the one read first in listing order. Within a file that is the
  // earlier line; across files the file listed first, whichever worker read
  // it.
  void read(size_t i, Worker& worker) {
    const auto file = static_cast<uint32_t>(i);
    std::string kept, key;
    auto flush = [&] {
      worker.batch.into(worker.keys, [](Kept& slot, bool added, const Kept& line) {
        if (added || beats(line, slot)) slot = line;
      });
    };
    auto take = [&](const std::optional<ClaudeCall>& call) {
      if (!call) return;
      worker.batch.add(kept_key(call->key, kept), {call->tokens, call->cached, call->output, file});
      if (worker.batch.full()) flush();
    };
    static const std::vector<std::string_view> needles = {kAssistant, kUsage};
    read_lines(
        files_[i].path, needles, [&](std::string_view line) { take(claude_at(line, from_, to_, key, true)); },
        [&](const scan::Window& line) {
          auto call = claude_at(line, from_, to_, key);
          if (!line.failed()) take(call);
        },
        buffer_, worker.buffer);
    flush();
  }

  AgentUsage finish(Team& team) const {
    merge_workers(team, [](Kept& kept, const Kept& other) {
      if (beats(other, kept)) kept = other;
    });
    AgentUsage out{"Claude Code"};
    std::vector<char> marked(files_.size(), 0);
    each_kept(team.workers, [&](const Kept& b) {
      out.calls = sat_add(out.calls, 1);
      out.tokens = sat_add(out.tokens, b.tokens);
      out.cached = sat_add(out.cached, b.cached);
      out.output = sat_add(out.output, b.output);
      marked[b.file] = 1;
    });
    for (size_t i = 0; i < files_.size(); ++i)
      if (marked[i] && !files_[i].subagent) ++out.sessions;
    return out;
  }

 private:
  // More output, or as much from a file listed earlier; a later line of the
  // same file never beats an earlier one.
  static bool beats(const Kept& a, const Kept& b) {
    return a.output > b.output || (a.output == b.output && a.file < b.file);
  }
  int64_t from_, to_;
  size_t buffer_;
  std::vector<Found> files_;
};

// Codex's half, in the same steps.
class CodexReading {
 public:
  CodexReading(std::vector<Found> files, int64_t from, int64_t to, size_t buffer)
      : from_(from), to_(to), buffer_(buffer), files_(std::move(files)), plain_(files_.size()) {}

  const std::vector<Found>& files() const { return files_; }

  // Codex writes a token_count event again when nothing changed, and a
  // forked session replays its parent's events: an event whose running total
  // and last usage both equal those of one already counted is the same call,
  // and counts in the file listed first that holds it.
  void read(size_t i, Worker& worker) {
    const auto file = static_cast<uint32_t>(i);
    Counts plain;  // events without a running total: each counts
    auto flush = [&] {
      worker.batch.into(worker.keys, [](Kept& slot, bool added, const Kept& event) {
        if (added || event.file < slot.file) slot = event;
      });
    };
    auto take = [&](const std::optional<CodexCall>& call) {
      if (!call) return;
      if (!call->repeat_key) return plain.add(call->tokens, call->cached, call->output);
      worker.batch.add(*call->repeat_key, {call->tokens, call->cached, call->output, file});
      if (worker.batch.full()) flush();
    };
    static const std::vector<std::string_view> needles = {kTokenCount};
    read_lines(
        files_[i].path, needles, [&](std::string_view line) { take(codex_at(line, from_, to_, true)); },
        [&](const scan::Window& line) {
          auto call = codex_at(line, from_, to_);
          if (!line.failed()) take(call);
        },
        buffer_, worker.buffer);
    flush();
    plain_[i] = plain;  // this file's own place: no other worker writes it
  }

  AgentUsage finish(Team& team) const {
    merge_workers(team, [](Kept& kept, const Kept& other) {
      if (other.file < kept.file) kept = other;
    });
    std::vector<Counts> per_file = plain_;
    each_kept(team.workers, [&](const Kept& c) { per_file[c.file].add(c.tokens, c.cached, c.output); });
    AgentUsage out{"Codex"};
    for (const Counts& c : per_file) {
      if (c.calls == 0) continue;
      out.sessions = sat_add(out.sessions, 1);
      out.calls = sat_add(out.calls, c.calls);
      out.tokens = sat_add(out.tokens, c.tokens);
      out.cached = sat_add(out.cached, c.cached);
      out.output = sat_add(out.output, c.output);
    }
    return out;
  }

 private:
  struct Counts {
    uint64_t calls = 0, tokens = 0, cached = 0, output = 0;
    void add(uint64_t t, uint64_t c, uint64_t o) {
      calls = sat_add(calls, 1), tokens = sat_add(tokens, t), cached = sat_add(cached, c), output = sat_add(output, o);
    }
  };
  int64_t from_, to_;
  size_t buffer_;
  std::vector<Found> files_;
  std::vector<Counts> plain_;
};

// Reads every file of a half, then sums it; the workers' tables are left
// empty for the next half.
template <class Reading>
AgentUsage read_half(Reading& reading, Team& team) {
  each_file(sizes_of(reading.files()), *team.crew, [&](size_t i, unsigned w) { reading.read(i, team.workers[w]); });
  AgentUsage out = reading.finish(team);
  for (auto& w : team.workers) w.keys.clear();
  return out;
}

AgentUsage claude_with(const std::string& home, Threshold threshold, int64_t from, int64_t to, size_t buffer,
                       Team& team) {
  ClaudeReading reading(claude_files(home, threshold, *team.crew), from, to, buffer);
  return read_half(reading, team);
}

AgentUsage codex_with(const std::string& home, Threshold threshold, int64_t from, int64_t to, size_t buffer,
                      Team& team) {
  CodexReading reading(codex_files(home, threshold, *team.crew), from, to, buffer);
  return read_half(reading, team);
}

}  // namespace

AgentUsage claude(const std::string& home, Threshold threshold, int64_t from, int64_t to, unsigned threads,
                  size_t buffer) {
  Team team(threads);
  return claude_with(home, threshold, from, to, buffer, team);
}

AgentUsage codex(const std::string& home, Threshold threshold, int64_t from, int64_t to, unsigned threads,
                 size_t buffer) {
  Team team(threads);
  return codex_with(home, threshold, from, to, buffer, team);
}

std::vector<AgentUsage> usage(const std::string& home, int64_t from, int64_t to, unsigned threads, size_t buffer) {
  // One half after the other, with the largest files first, so that neither
  // ends on a long one. The same threads serve both, and the workers keep
  // their buffers and tables from one half to the other: the second writes
  // to memory the first has touched.
  const Threshold threshold = threshold_of(from);
  Team team(threads);
  std::vector<AgentUsage> out;
  AgentUsage c = claude_with(home, threshold, from, to, buffer, team);
  AgentUsage x = codex_with(home, threshold, from, to, buffer, team);
  if (c.calls > 0) out.push_back(std::move(c));
  if (x.calls > 0) out.push_back(std::move(x));
  return out;
}

}  // namespace usage
