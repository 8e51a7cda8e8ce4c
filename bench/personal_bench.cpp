// Reading the largest answers the Mail, Things and Notes scripts give, and
// writing their JSON: time, and the bytes allocated per answer beside the
// answer's own size (reading in one pass and copying at most once keeps the
// ratio near 2 or below, the JSON text included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "personal/mail.h"
#include "personal/notes.h"
#include "personal/things.h"

namespace {

std::atomic<size_t> g_allocated{0};

}  // namespace

void* operator new(size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const std::string kFS(1, '\x1f');
const std::string kRS(1, '\x1e');

// 1,500 inbox rows, each with a subject of 998 characters.
std::string inbox_answer() {
  std::string out = "1500" + kFS + "1500" + kFS + "true";
  for (int i = 0; i < 1500; ++i)
    out += kRS + std::to_string(100000 + i) + kFS + std::string(998, 's') + kFS + "Ada Lovelace <ada@example.com>" +
           kFS + std::to_string(i * 7 % 5000) + kFS + "false";
  return out + "\n";
}

// Four lists of 60 open to-dos, each with notes of 300 characters.
std::string things_answer() {
  std::string out = "Garden" + kFS + "House" + kRS + "Work";
  for (const char* list : {"Today", "Inbox", "Upcoming", "Anytime"})
    for (int i = 0; i < 60; ++i)
      out += kRS + list + kFS + list + std::to_string(i) + kFS + "A to-do of some length" + kFS +
             (i % 4 ? std::to_string(i * 3600) : "") + kFS + std::to_string(i * 60) + kFS + std::string(300, 'n');
  return out + "\n";
}

// Six notes of 8,000 characters.
std::string notes_answer() {
  std::string out = "6";
  for (int i = 0; i < 6; ++i)
    out += kRS + "x-coredata://note/" + std::to_string(i) + kFS + "Budget plan" + kFS + "Notes" + kFS + "3600" + kFS +
           "false" + kFS + std::string(8000, 't');
  return out + "\n";
}

template <class Read>
void measure(benchmark::State& state, const std::string& answer, Read read) {
  size_t allocated = 0, json = 0;
  for (auto _ : state) {
    const size_t before = g_allocated.load(std::memory_order_relaxed);
    const std::string text = read(answer);
    allocated = g_allocated.load(std::memory_order_relaxed) - before;
    json = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["json_bytes"] = static_cast<double>(json);
  state.counters["allocated_bytes"] = static_cast<double>(allocated);
  state.counters["allocated_per_answer_byte"] = static_cast<double>(allocated) / static_cast<double>(answer.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BM_MailInbox1500(benchmark::State& state) {
  measure(state, inbox_answer(), [](const std::string& a) { return tk::Json(*mail::parse_inbox(a)).dump(); });
}
BENCHMARK(BM_MailInbox1500);

void BM_ThingsFourLists(benchmark::State& state) {
  measure(state, things_answer(),
          [](const std::string& a) { return tk::Json(*things::parse_open(a, 1'700'000'040'000)).dump(); });
}
BENCHMARK(BM_ThingsFourLists);

void BM_NotesSix8000(benchmark::State& state) {
  measure(state, notes_answer(), [](const std::string& a) { return tk::Json(notes::parse(a)).dump(); });
}
BENCHMARK(BM_NotesSix8000);

}  // namespace

BENCHMARK_MAIN();
