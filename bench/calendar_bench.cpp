// Reading a full month of calendar events, and turning dues into local
// components and back in a zone with summer time. The first conversion,
// which loads the zone database, is timed apart before the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "personal/calendar.h"
#include "platform/linux/stand_in/event_store.h"
#include "platform/local_calendar.h"
#include "util/clock.h"

namespace {

namespace es = platform::stand_in::event_store;
namespace pes = platform::event_store;
namespace lc = platform::local_calendar;

constexpr double kFrom = 1'700'000'000'000;  // milliseconds
constexpr double kMonth = 2'678'400'000;

// 10,000 events spread over the month, each with 50 participants of every
// kind, stored in a shuffled order of starts.
void fill_store() {
  es::reset();
  es::set_access(pes::Entity::events, pes::Access::full);
  const auto work = es::add_calendar("Work");
  for (int i = 0; i < 10'000; ++i) {
    const double start = kFrom + static_cast<double>((i * 7919) % 10'000) * (kMonth / 10'000);
    pes::Event e;
    e.id = "event-" + std::to_string(i);
    e.title = "  Meeting " + std::to_string(i) + "  ";
    e.start = start / 1000;
    e.end = (start + 1'800'000) / 1000;
    e.notes = std::string(300, 'n');
    e.has_attendees = true;
    for (int p = 0; p < 50; ++p) {
      pes::Participant person;
      person.name = "Person " + std::to_string(p);
      person.url = "MAILTO:person" + std::to_string(p) + "%40example.com?subject=x";
      person.type = p % 10 == 0 ? pes::ParticipantType::room : pes::ParticipantType::person;
      e.participants.push_back(std::move(person));
    }
    es::add_event(std::move(e), work);
  }
}

void BM_CalendarEvents(benchmark::State& state) {
  fill_store();
  velk::ManualClock clock;
  for (auto _ : state) {
    auto events = calendar::events(clock, kFrom, kFrom + kMonth);
    if (!events.ok() || events.value().size() != calendar::kMostEvents) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_CalendarEvents)->Unit(benchmark::kMillisecond);

// 10,000 dues an hour and 7 minutes apart, from 2024 past 2037, to
// components with the time and back.
void BM_DuesToComponentsAndBack(benchmark::State& state) {
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < 10'000; ++i) {
      const double seconds = 1'704'067'200.0 + i * 4020.0 * 45;
      const auto c = lc::components_of(seconds, true);
      sum += lc::date_of(c).value_or(0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_DuesToComponentsAndBack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TZ", "Europe/Berlin", 1);
  const auto t0 = std::chrono::steady_clock::now();
  const auto first = lc::date_of(lc::components_of(1'704'067'200.0, true));
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf("first due conversion in Europe/Berlin (loads the zone database): %.3f ms (%s)\n",
              std::chrono::duration<double, std::milli>(took).count(), first ? "a date" : "no date");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
